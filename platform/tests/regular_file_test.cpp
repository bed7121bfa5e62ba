// Named files opened without waiting and kept only as regular files.
#include "orvane/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// Reads each name through a descriptor of its directory with a bound of 12 bytes. "twelve bytes"
// is exactly 12 long and passes, while the sparse file of 13 is refused.
TEST(RegularFile, ReadsOnlyRegularFilesWithinTheBound) {
  const testing::TempDir dir;
  testing::write_file(dir.path() / "small.txt", "twelve bytes");
  testing::make_fifo(dir.path() / "fifo");
  fs::create_directory(dir.path() / "folder");
  testing::write_sparse_file(dir.path() / "large", 13);
  fs::create_symlink(dir.path() / "small.txt", dir.path() / "link");
  // The last column holds the expected contents when `read` is true and the expected error text
  // when it is false.
  const struct {
    const char* name;
    bool read;
    const char* contents_or_error;
  } cases[] = {
      {"small.txt", true, "twelve bytes"},
      {"link", true, "twelve bytes"},  // a reader follows links; a writer can refuse them
      {"fifo", false, "not a regular file"},
      {"folder", false, "Is a directory"},
      {"large", false, "file is larger than 12 bytes"},
      {"missing", false, "No such file or directory"},
  };
  // The names in the table are relative, so they are looked up from this descriptor and not from
  // the working directory.
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (const auto& c : cases) {
    std::string contents;
    std::string error;
    EXPECT_EQ(read_regular_file_at(dir_fd, c.name, 12, contents, error), c.read) << c.name;
    EXPECT_EQ(c.read ? contents : error, c.contents_or_error) << c.name;
  }
  ::close(dir_fd);
}

// What an open reports besides its text: the system's error, the type of a refused
// descriptor, and the size of an accepted one, as seen on the descriptor.
TEST(RegularFile, AnOpenReportsTheErrorTheTypeAndTheSize) {
  const testing::TempDir dir;
  testing::write_file(dir.path() / "small.txt", "twelve bytes");
  testing::make_fifo(dir.path() / "fifo");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "small.txt", dir.path() / "link");
  // A type is expected only where the open itself succeeds and the descriptor is then refused.
  // Reading "folder" opens it and finds S_IFDIR, while writing to it fails in the open, which
  // leaves the type 0.
  const struct {
    const char* name;
    int flags;
    bool opened;
    int os_error;
    mode_t type;
    std::uint64_t size;
  } cases[] = {
      {"small.txt", O_RDONLY, true, 0, 0, 12},
      {"link", O_RDONLY, true, 0, 0, 12},
      {"link", O_WRONLY | O_NOFOLLOW, false, ELOOP, 0, 0},
      {"fifo", O_RDONLY, false, 0, S_IFIFO, 0},
      {"fifo", O_WRONLY, false, ENXIO, 0, 0},  // no reader: refused without waiting
      {"folder", O_RDONLY, false, EISDIR, S_IFDIR, 0},
      {"folder", O_WRONLY, false, EISDIR, 0, 0},
      {"missing", O_RDONLY, false, ENOENT, 0, 0},
  };
  for (const auto& c : cases) {
    // The flags here lack O_NONBLOCK, yet the FIFO rows expect an answer at once, so the function
    // under test has to see to that itself.
    const RegularFileResult result = open_regular_file_at(AT_FDCWD, dir.path() / c.name, c.flags);
    const FileDescriptor owned(result.fd);
    // On a failed row the message also prints the error text, which tells why an expected open was
    // refused.
    EXPECT_EQ(owned.valid(), c.opened) << c.name << " " << result.error;
    EXPECT_EQ(result.os_error, c.os_error) << c.name;
    EXPECT_EQ(result.type, c.type) << c.name;
    EXPECT_EQ(result.size, c.size) << c.name;
    EXPECT_EQ(result.error.empty(), c.opened) << c.name;
  }
}

// The bound counts every byte read, and the largest bound reads a file whole.
TEST(RegularFile, ABoundedReadStopsPastItsBoundOnly) {
  const testing::TempDir dir;
  testing::write_file(dir.path() / "small.txt", "twelve bytes");
  // The file has 12 bytes, so 11 is one too few and 12 just enough. UINT64_MAX checks the
  // arithmetic: a bound plus one would wrap to 0 there.
  const struct {
    std::uint64_t bound;
    bool read;
  } cases[] = {{11, false}, {12, true}, {UINT64_MAX, true}};
  for (const auto& c : cases) {
    const auto opened = open_regular_file(dir.path() / "small.txt");
    ASSERT_TRUE(opened);
    std::string contents;
    // The contents arrive in pieces through the callback, so they are appended; returning true
    // asks for more.
    const bool read = read_bounded(opened->get(), c.bound, [&contents](const char* piece, std::size_t size) {
      contents.append(piece, size);
      return true;
    });
    EXPECT_EQ(read, c.read) << c.bound;
    // After a refused read the pieces gathered so far are of no interest, so only a successful one
    // is compared.
    if (c.read) EXPECT_EQ(contents, "twelve bytes") << c.bound;
  }
}

TEST(RegularFile, OpenForWritingCanRefuseALinkAndCreates) {
  const testing::TempDir dir;
  testing::write_file(dir.path() / "target", "keep");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  // O_CREAT must not get round O_NOFOLLOW: the link's target exists and could be appended to, so
  // the open has to fail on the link itself.
  const RegularFileResult link =
      open_regular_file_at(AT_FDCWD, dir.path() / "link", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  EXPECT_LT(link.fd, 0);
  EXPECT_FALSE(link.error.empty());

  // With the same flags a name that does not exist is created, so the refusal above comes from the
  // link and not from the flags.
  const RegularFileResult created =
      open_regular_file_at(AT_FDCWD, dir.path() / "new", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  ASSERT_GE(created.fd, 0) << created.error;
  EXPECT_TRUE(write_all(created.fd, "line\n", 5));
  ::close(created.fd);
  EXPECT_EQ(testing::read_file(dir.path() / "new"), "line\n");
  // Shows that the refused open neither truncated nor extended the file behind the link.
  EXPECT_EQ(testing::read_file(dir.path() / "target"), "keep");
}

}  // namespace
}  // namespace orvane::platform
