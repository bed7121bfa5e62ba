/*
 * Tries a list of parent directories in order and keeps the first in which a newly made directory
 * passes the trust check. Each candidate is tested with a real probe file and deleted again if it
 * fails. The object ends up with either a path or a text naming the places tried.
 */
#include "orvane/testing/trusted_scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "orvane/platform/trusted_path.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Whether every directory from "/" down to `dir` may be searched by any user.
bool others_can_search(const fs::path& dir) {
  // Grows one part at a time: for "/run/x" it checks "/", "/run" and "/run/x".
  fs::path walked;
  for (const auto& part : dir) {
    walked /= part;
    struct stat status {};
    if (::stat(walked.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// A new directory, mode 0755, under `parent` when the trust check accepts a file in it.
std::optional<fs::path> trusted_dir_under(const fs::path& parent, Reach reach) {
  std::error_code ec;
  // Resolves links first, so the later checks walk the real directories; a parent that does not
  // exist is passed over here.
  const fs::path base = fs::canonical(parent, ec);
  if (ec) return std::nullopt;
  std::string pattern = (base / "orvane-trusted-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  const fs::path dir = pattern;
  // mkdtemp creates the directory with mode 0700, which would keep other users out.
  fs::permissions(dir, fs::perms(0755), ec);
  const fs::path probe = dir / "probe";
  std::ofstream(probe) << "#!/bin/sh\n";
  fs::permissions(probe, fs::perms(0755), ec);
  const bool trusted = !ec && platform::is_trusted_path(probe, ::getuid()) &&
                       (reach == Reach::owner || others_can_search(dir));
  fs::remove(probe, ec);
  if (!trusted) {
    fs::remove_all(dir, ec);
    return std::nullopt;
  }
  return dir;
}

}  // namespace

TrustedScratchDir::TrustedScratchDir(const fs::path& near, Reach reach) {
  std::vector<fs::path> places;
  if (::geteuid() == 0) places = {"/run", "/var/cache"};
  places.push_back(near);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    places.emplace_back(home);
  for (const fs::path& place : places) {
    if (const auto dir = trusted_dir_under(place, reach)) {
      path_ = *dir;
      return;
    }
    // Collects only the names of the places; the full sentence is built around them once all have
    // failed. After a success it may still hold places passed over, so it has meaning only when
    // valid() is false.
    why_not_ += (why_not_.empty() ? "" : ", ") + place.string();
  }
  why_not_ = "no directory that only " +
             std::string(::geteuid() == 0 ? "root" : "root or this user") + " can change" +
             (reach == Reach::everyone ? " and everyone can reach" : "") + " could be made under " +
             why_not_;
}

TrustedScratchDir::~TrustedScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Modes a test left behind must not keep anything from going.
  for (auto entry = fs::recursive_directory_iterator(path_, ec);
       !ec && entry != fs::recursive_directory_iterator(); entry.increment(ec)) {
    // The mode is changed before the iterator descends, so a directory left unreadable can still
    // be listed. Links are skipped because changing their mode would reach the target outside.
    if (entry->is_directory(ec) && !entry->is_symlink(ec))
      fs::permissions(entry->path(), fs::perms(0755), ec);
  }
  fs::remove_all(path_, ec);
}

}  // namespace orvane::testing
