// One descriptor from the check to the last byte: what is put at the name after the check is
// never read, a refusal says whether the name could be opened at all, and a file that grows
// past its bound while it is read is refused.

#include "base/checked_file.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace orvane::cortex::base {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Returns up to 64 bytes from a single read, enough for the short contents used here, or a text
// starting with "cannot open: ".
std::string read_name(const fs::path& path) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once, so a wrong file shows up
  // as a mismatch and not as a hang.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open: " + std::string(std::strerror(errno));
  std::string bytes(64, '\0');
  const ssize_t got = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  // A failed read returns -1, which must not reach resize as a huge unsigned size; it becomes an
  // empty string.
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

TEST(CheckedFile, RefusalsTellTheNameFromTheFileOpened) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // Zero marks a refusal that carries no system error; its text then has no "(os error N)"
    // suffix.
    int os_error;
    std::string plain;
    bool unopened;
    bool not_regular;
  };
  // A directory, a FIFO and a device can be opened and are refused afterwards, so unopened is
  // false for them. The socket sets both flags: open() fails on it, yet the refusal still names
  // its kind.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, ENOENT, "No such file or directory", true, false},
      {"under a file", [](const fs::path& p) { write_file(p.parent_path(), "x"); }, ENOTDIR,
       "Not a directory", true, false},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, EISDIR,
       "Is a directory", false, false},
      {"a FIFO", [](const fs::path& p) { orvane::testing::make_fifo(p); }, 0,
       "not a regular file (a FIFO)", false, true},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 0,
       "not a regular file (a character device)", false, true},
      {"a socket", orvane::testing::make_socket_file, 0, "not a regular file (a socket)", true,
       true},
      {"too large", [](const fs::path& p) { write_file(p, std::string(9, 'x')); }, 0,
       "file is larger than 8 bytes", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // This case writes a regular file at the parent path, so it needs one more level; with "f"
    // directly in the temporary directory the parent would be that directory itself.
    const fs::path file =
        std::string(c.name) == "under a file" ? dir.path() / "plain" / "f" : dir.path() / "f";
    c.make(file);
    auto opened = CheckedFile::open(file, 8);
    ASSERT_FALSE(opened);
    const FileRefusal& refusal = opened.error();
    EXPECT_EQ(refusal.os_error, c.os_error);
    EXPECT_EQ(refusal.plain_text(), c.plain);
    EXPECT_EQ(refusal.text(), c.os_error == 0
                                  ? c.plain
                                  : c.plain + " (os error " + std::to_string(c.os_error) + ")");
    EXPECT_EQ(refusal.unopened, c.unopened);
    EXPECT_EQ(refusal.not_regular, c.not_regular);
  }
}

TEST(CheckedFile, ReadsTheFileCheckedWhateverTheNameHoldsSince) {
  TempDir dir;
  const fs::path file = dir.path() / "model.onnx";
  write_file(file, "checked bytes");
  auto opened = CheckedFile::open(file, 1024);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 13u);

  // The name now holds a FIFO without a writer: opening it for reading by name would wait.
  const fs::path fifo = dir.path() / "fifo";
  orvane::testing::make_fifo(fifo);
  // The rename replaces only the name. The open descriptor still refers to the first file, so its
  // 13 bytes stay readable.
  fs::rename(fifo, file);
  // Reading through this path must not use up the bytes that read_all has to return next.
  EXPECT_EQ(read_name(opened->descriptor_path()), "checked bytes");
  auto bytes = opened->read_all();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "checked bytes");
}

TEST(CheckedFile, AFileThatGrowsPastItsBoundWhileReadIsRefused) {
  TempDir dir;
  const fs::path file = dir.path() / "growing";
  write_file(file, "1234");
  for (const bool pieces : {false, true}) {
    SCOPED_TRACE(pieces ? "in pieces" : "whole");
    auto opened = CheckedFile::open(file, 8);
    ASSERT_TRUE(opened);
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // read. The size goes from 4, which passed the check in open, to 9, one over the bound.
    std::ofstream(file, std::ios::app) << "56789";
    std::string seen;
    std::string refused;
    if (pieces) {
      // Pieces may arrive before the excess is noticed, so the test limits how much is seen and
      // does not demand that nothing is.
      auto read = opened->read_pieces([&](std::string_view piece) { seen += piece; });
      if (!read) refused = read.error().text();
      EXPECT_LE(seen.size(), 8U);  // nothing past the bound is handed over
    } else {
      auto read = opened->read_all();
      if (!read) refused = read.error().text();
    }
    EXPECT_EQ(refused, "file is larger than 8 bytes");
    // Back to four bytes, or the second pass would already be refused in open.
    write_file(file, "1234");
  }
}

}  // namespace
}  // namespace orvane::cortex::base
