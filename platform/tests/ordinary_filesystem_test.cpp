// Files of kernel interface filesystems look regular to fstat; they are told apart by the
// filesystem they lie on, and a read of one never waits.
#include "orvane/platform/ordinary_filesystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "orvane/platform/regular_file.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

namespace orvane::platform {
namespace {

std::optional<std::string_view> FilesystemOf(const std::filesystem::path& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  EXPECT_TRUE(fd.valid()) << path;
  return pseudo_filesystem_of(fd.get());
}

TEST(OrdinaryFilesystem, NamesTheKernelInterfaceFilesystemsOnly) {
  const testing::TempDir dir;
  testing::write_file(dir.path() / "data.txt", "data");
  EXPECT_EQ(FilesystemOf(dir.path() / "data.txt"), "");
  EXPECT_EQ(FilesystemOf("/proc/self/status"), "procfs");
  EXPECT_EQ(FilesystemOf("/proc/version"), "procfs");
  errno = 0;
  EXPECT_EQ(pseudo_filesystem_of(-1), std::nullopt);
  EXPECT_EQ(errno, EBADF);
  if (FilesystemOf("/sys") != "sysfs") {
    GTEST_SKIP() << "no sysfs is mounted at /sys";
  }
  EXPECT_EQ(FilesystemOf("/sys/kernel/uevent_seqnum"), "sysfs");
}

// A regular file that stores data reads as usual; one that only looks regular keeps the
// O_NONBLOCK it was opened with, so a read that has nothing yet fails rather than waits.
TEST(OrdinaryFilesystem, OnlyFilesThatStoreDataAreMadeBlocking) {
  const testing::TempDir dir;
  testing::write_file(dir.path() / "data.txt", "data");
  struct Case {
    std::filesystem::path path;
    bool non_blocking;
  };
  for (const Case& c : {Case{dir.path() / "data.txt", false}, Case{"/proc/self/status", true}}) {
    const auto file = open_regular_file(c.path);
    ASSERT_TRUE(file.has_value()) << c.path;
    EXPECT_EQ((::fcntl(file->get(), F_GETFL) & O_NONBLOCK) != 0, c.non_blocking) << c.path;
  }
}

}  // namespace
}  // namespace orvane::platform
