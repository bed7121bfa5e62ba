#pragma once

// A place for tests of what only root may change: a runner that pkexec may run, a path the
// trust check accepts, a program that another user may start but not read.

#include <filesystem>
#include <string>

namespace orvane::testing {

// Who must be able to reach what the directory holds.
enum class Reach {
  owner,     // only the test's own user
  everyone,  // any user: every directory from "/" down may be searched by others
};

// A fresh directory that no one but root, or the test's user standing in for root, can change:
// it and every directory above it belong to one of them and are writable by no one else (what
// is_trusted_path(path, getuid()) asks). Where the checkout lives does not matter: run as root,
// the directory is made under /run (or /var/cache); otherwise, and as a fall-back, under
// `near` (a folder of the build tree) or the user's home. A place that fails the check, such as
// a tree under /tmp, is passed over. It is removed with all it holds when the object goes.
class TrustedScratchDir {
 public:
  explicit TrustedScratchDir(const std::filesystem::path& near, Reach reach = Reach::owner);
  ~TrustedScratchDir();
  TrustedScratchDir(const TrustedScratchDir&) = delete;
  TrustedScratchDir& operator=(const TrustedScratchDir&) = delete;

  // Whether one could be made; else `why_not()` tells the places tried, for a test's skip.
  bool valid() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path path_;
  std::string why_not_;
};

}  // namespace orvane::testing
