// The bounded read of a named file: only a regular file (a link is followed) is read, and
// never past the bound; a FIFO, a device, a socket or a directory is refused without waiting.

#include "base/regular_file.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kBound = 64;

TEST(ReadRegularFile, ReadsRegularFilesUpToTheBoundAndRefusesEverythingElse) {
  TempDir dir;
  const auto at = [&](const char* name) { return dir.path() / name; };
  write_file(at("empty"), "");
  write_file(at("exact"), std::string(kBound, 'x'));
  write_file(at("over"), std::string(kBound + 1, 'x'));
  fs::create_symlink(at("exact"), at("link_to_exact"));
  testing::write_sparse_file(at("sparse_huge"), 1ull << 40);
  testing::make_fifo(at("fifo"));
  testing::make_socket_file(at("socket"));
  fs::create_symlink("/dev/zero", at("link_to_zero"));
  fs::create_symlink("/dev/null", at("link_to_null"));
  fs::create_directory(at("directory.json"));
  fs::create_symlink(at("nowhere"), at("dangling"));

  struct Case {
    const char* name;
    std::string expected;  // the bytes, or "error: " and the text
  };
  const std::string too_large = "error: file is larger than 64 bytes";
  const Case cases[] = {
      {"empty", ""},
      {"exact", std::string(kBound, 'x')},
      {"link_to_exact", std::string(kBound, 'x')},
      {"over", too_large},
      {"sparse_huge", too_large},
      {"fifo", "error: not a regular file"},
      {"socket", "error: not a regular file"},
      {"link_to_zero", "error: not a regular file"},
      {"link_to_null", "error: not a regular file"},
      {"directory.json", "error: Is a directory (os error 21)"},
      {"dangling", "error: No such file or directory (os error 2)"},
      {"missing", "error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const auto read = read_regular_file(at(c.name), kBound);
    EXPECT_EQ(read ? *read : "error: " + read.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvane::cortex
