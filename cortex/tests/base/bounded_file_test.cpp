// Reading a named file under a bound: only a regular file is read, nothing waits on a FIFO,
// and the bound holds whatever size the file claims.

#include "base/bounded_file.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace orvane::cortex::base {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::write_file;

constexpr std::size_t kLimit = 16;

struct Case {
  const char* name;
  std::function<void(const fs::path&)> make;  // makes the file at the path
  std::string expected;                       // "read: {bytes}" or "refused: {reason}"
};

std::string outcome_of(const Expected<std::string, std::string>& read) {
  return read ? "read: " + *read : "refused: " + read.error();
}

TEST(ReadBoundedFile, ReadsSmallRegularFilesAndRefusesEverythingElseAtOnce) {
  const Case cases[] = {
      {"empty", [](const fs::path& p) { write_file(p, ""); }, "read: "},
      {"at the limit", [](const fs::path& p) { write_file(p, std::string(kLimit, 'x')); },
       "read: " + std::string(kLimit, 'x')},
      {"a link to a regular file",
       [](const fs::path& p) {
         write_file(p.string() + ".target", "linked");
         fs::create_symlink(p.string() + ".target", p);
       },
       "read: linked"},
      {"one byte over", [](const fs::path& p) { write_file(p, std::string(kLimit + 1, 'x')); },
       "refused: file is larger than 16 bytes"},
      {"missing", [](const fs::path&) {}, "refused: No such file or directory (os error 2)"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); },
       "refused: Is a directory (os error 21)"},
      {"a FIFO", [](const fs::path& p) { orvane::testing::make_fifo(p); },
       "refused: not a regular file (a FIFO)"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "refused: not a regular file (a character device)"},
      {"a socket", orvane::testing::make_socket_file, "refused: not a regular file (a socket)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "f";
    c.make(file);
    EXPECT_EQ(outcome_of(read_bounded_file(file, kLimit)), c.expected);
  }
}

// /proc files claim a size of 0 and deliver more: the bound counts what is read.
TEST(ReadBoundedFile, AFileThatClaimsLessThanItHoldsIsStillBounded) {
  const fs::path claims_nothing = "/proc/self/maps";
  struct stat info {};
  ASSERT_EQ(::stat(claims_nothing.c_str(), &info), 0);
  ASSERT_EQ(info.st_size, 0);
  EXPECT_EQ(outcome_of(read_bounded_file(claims_nothing, kLimit)),
            "refused: file is larger than 16 bytes");
  auto whole = read_bounded_file(claims_nothing, 1 << 20);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_GT(whole->size(), kLimit);
}

}  // namespace
}  // namespace orvane::cortex::base
