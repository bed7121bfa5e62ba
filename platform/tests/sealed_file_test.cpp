#include "orvane/platform/sealed_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvane/testing/temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

class SealedFileTest : public ::testing::Test {
 protected:
  orvane::testing::TempDir scratch_;
  const fs::path dir_ = scratch_.path();

  fs::path Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
};

std::string ReadAll(int fd) {
  std::string bytes;
  char chunk[4096];
  off_t at = 0;
  for (ssize_t got; (got = ::pread(fd, chunk, sizeof chunk, at)) > 0; at += got) bytes.append(chunk, got);
  return bytes;
}

TEST_F(SealedFileTest, HoldsTheBytesTheFileHadWhenCopied) {
  const std::string bytes("#!/bin/sh\nexit 0\n\0binary tail", 30);
  const fs::path file = Write("package", bytes);
  const auto copy = SealedFile::copy_of(file, bytes.size());
  ASSERT_TRUE(copy.has_value()) << "a file of exactly the bound is copied";
  Write("package", "#!/bin/sh\nexit 9\n");
  fs::remove(file);
  EXPECT_EQ(ReadAll(copy->descriptor()), bytes);
  EXPECT_EQ(::fcntl(copy->descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "no program inherits it by chance";
}

// Another process of the same user reaches the copy only through /proc; even opened for writing
// there it cannot be changed, grown, shrunk or mapped writable, and its seals cannot be undone.
TEST_F(SealedFileTest, CannotBeChangedThroughAnyDescriptor) {
  const auto copy = SealedFile::copy_of(Write("package", "verified bytes"), 1024);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(::fcntl(copy->descriptor(), F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);

  const std::string path = "/proc/self/fd/" + std::to_string(copy->descriptor());
  const int writable = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(writable, 0);
  errno = 0;
  EXPECT_EQ(::pwrite(writable, "swapped", 7, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::ftruncate(writable, 0), -1);
  EXPECT_EQ(::ftruncate(writable, 1 << 20), -1);
  EXPECT_EQ(::mmap(nullptr, 14, PROT_READ | PROT_WRITE, MAP_SHARED, writable, 0), MAP_FAILED);
  EXPECT_EQ(::fcntl(writable, F_ADD_SEALS, 0), -1) << "sealed against further seal changes";
  ::close(writable);
  EXPECT_EQ(ReadAll(copy->descriptor()), "verified bytes");
}

TEST_F(SealedFileTest, MovesItsDescriptor) {
  auto copy = SealedFile::copy_of(Write("package", "bytes"), 1024);
  ASSERT_TRUE(copy.has_value());
  const int fd = copy->descriptor();
  SealedFile moved = std::move(*copy);
  EXPECT_EQ(moved.descriptor(), fd);
  EXPECT_EQ(copy->descriptor(), -1);
  EXPECT_EQ(ReadAll(moved.descriptor()), "bytes");
}

// Only a regular file within the bound is copied; a FIFO is refused at once rather than waited on.
TEST_F(SealedFileTest, RefusesWhatIsNotARegularFileWithinTheBound) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const fs::path over = Write("over", "12345");
  ASSERT_EQ(::truncate(Write("sparse", "").c_str(), off_t{1} << 40), 0);
  fs::create_symlink(over, dir_ / "link");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SealedFile::copy_of(dir_ / "fifo", 1024).has_value()) << "fifo";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(SealedFile::copy_of(dir_ / "absent", 1024).has_value()) << "absent";
  EXPECT_FALSE(SealedFile::copy_of(dir_, 1024).has_value()) << "directory";
  EXPECT_FALSE(SealedFile::copy_of("/dev/zero", 1024).has_value()) << "device";
  EXPECT_FALSE(SealedFile::copy_of(over, 4).has_value()) << "one byte over the bound";
  EXPECT_FALSE(SealedFile::copy_of(dir_ / "sparse", 1024).has_value()) << "a terabyte, by its size alone";
  const auto linked = SealedFile::copy_of(dir_ / "link", 5);
  ASSERT_TRUE(linked.has_value()) << "a link to a regular file is followed";
  EXPECT_EQ(ReadAll(linked->descriptor()), "12345");
}

}  // namespace
}  // namespace orvane::platform
