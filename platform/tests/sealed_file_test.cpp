/*
 * Checks that SealedFile::copy_of takes a regular file within a bound into a memory file that
 * nobody can change afterwards. The tests write a source file into a scratch directory, copy it
 * and then look at the copy through its descriptor: its bytes, flags, seals and mode. One test
 * reopens the copy from a child running as an unprivileged user, because root passes the
 * permission check that matters there.
 */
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
#include "support/unprivileged_child.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory. `dir_` is initialized from `scratch_`, so `scratch_`
// must stay declared first.
class SealedFileTest : public ::testing::Test {
 protected:
  orvane::testing::TempDir scratch_;
  const fs::path dir_ = scratch_.path();

  fs::path Write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned. Writing an existing name replaces its contents.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
};

// Reads with pread from offset 0, so the result does not depend on the descriptor's file position
// and leaves it where it was. A read error ends the loop like the end of the file.
std::string ReadAll(int fd) {
  std::string bytes;
  char chunk[4096];
  off_t at = 0;
  for (ssize_t got; (got = ::pread(fd, chunk, sizeof chunk, at)) > 0; at += got) bytes.append(chunk, got);
  return bytes;
}

TEST_F(SealedFileTest, HoldsTheBytesTheFileHadWhenCopied) {
  // The explicit length keeps the zero byte in the middle: 10 + 7 + 1 + 11 characters and the
  // literal's own terminator make 30.
  const std::string bytes("#!/bin/sh\nexit 0\n\0binary tail", 30);
  const fs::path file = Write("package", bytes);
  const auto copy = SealedFile::copy_of(file, bytes.size());
  ASSERT_TRUE(copy.has_value()) << "a file of exactly the bound is copied";
  // Changes the source and then removes it; the copy must show neither.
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
  // Opening through /proc goes by the file's mode and not by the read-only descriptor, and root
  // passes the mode. From here on it is the seals that must refuse each change.
  const int writable = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(writable, 0);
  errno = 0;
  EXPECT_EQ(::pwrite(writable, "swapped", 7, 0), -1);
  EXPECT_EQ(errno, EPERM);
  // Shrinking to 0 and growing to 1 MiB are refused by two different seals, so both are tried.
  EXPECT_EQ(::ftruncate(writable, 0), -1);
  EXPECT_EQ(::ftruncate(writable, 1 << 20), -1);
  // 14 is the length of "verified bytes", so the mapping lies within the file and its size is no
  // reason to fail.
  EXPECT_EQ(::mmap(nullptr, 14, PROT_READ | PROT_WRITE, MAP_SHARED, writable, 0), MAP_FAILED);
  // Adds no seal at all and still has to fail, since F_SEAL_SEAL forbids the call itself.
  EXPECT_EQ(::fcntl(writable, F_ADD_SEALS, 0), -1) << "sealed against further seal changes";
  ::close(writable);
  EXPECT_EQ(ReadAll(copy->descriptor()), "verified bytes");
}

// The copy is held through a read-only descriptor and has no write permission, so a process of
// its user that reaches it through /proc cannot open it for writing, which would keep the
// kernel from running it.
TEST_F(SealedFileTest, IsHeldReadOnlyAndCannotBeOpenedForWritingAgain) {
  const auto copy = SealedFile::copy_of(Write("package", "verified bytes"), 1024);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(::fcntl(copy->descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  struct stat status {};
  ASSERT_EQ(::fstat(copy->descriptor(), &status), 0);
  // The mask drops the file type and keeps the permission bits, which must be 0500: read and
  // execute for the owner.
  EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(S_IRUSR | S_IXUSR));

  if (!test::CanSwitchUser()) {
    GTEST_SKIP() << "root opens anything for writing; the reopening needs an unprivileged user";
  }
  // The child makes its own copy, so that the file belongs to the unprivileged user and the
  // owner's permission bits apply to it.
  test::UnprivilegedChild owner([](int, int to_test) {
    const auto own = SealedFile::copy_of("/bin/sh", 64 << 20);
    if (!own) return test::WriteLineTo(to_test, "no copy");
    const std::string path = "/proc/self/fd/" + std::to_string(own->descriptor());
    const int writable = ::open(path.c_str(), O_WRONLY);
    // Saved before the next open, which may change errno.
    const int error = writable < 0 ? errno : 0;
    const int readable = ::open(path.c_str(), O_RDONLY);
    test::WriteLineTo(to_test, "write=" + std::to_string(error) + " read=" + (readable >= 0 ? "ok" : "refused"));
  });
  EXPECT_EQ(owner.read_line(std::chrono::seconds(10)), "write=" + std::to_string(EACCES) + " read=ok");
}

// Only such a copy passes for sealed: a plain file, a memory file without the seals and a pipe
// do not.
TEST_F(SealedFileTest, TellsASealedCopyFromOtherDescriptors) {
  const auto copy = SealedFile::copy_of(Write("package", "bytes"), 1024);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(SealedFile::is_sealed(copy->descriptor()));

  const int plain = ::open(Write("plain", "bytes").c_str(), O_RDONLY | O_CLOEXEC);
  const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  const int partly = ::memfd_create("partly", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // Lacks the write seal and F_SEAL_SEAL, so some seals are not enough.
  ASSERT_EQ(::fcntl(partly, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  for (const int fd : {plain, unsealed, partly, pipe_ends[0], -1}) {
    EXPECT_FALSE(SealedFile::is_sealed(fd)) << fd;
    if (fd >= 0) ::close(fd);
  }
  ::close(pipe_ends[1]);
}

TEST_F(SealedFileTest, MovesItsDescriptor) {
  auto copy = SealedFile::copy_of(Write("package", "bytes"), 1024);
  ASSERT_TRUE(copy.has_value());
  const int fd = copy->descriptor();
  SealedFile moved = std::move(*copy);
  EXPECT_EQ(moved.descriptor(), fd);
  // The source gives its descriptor up, so the two objects never both hold it.
  EXPECT_EQ(copy->descriptor(), -1);
  EXPECT_EQ(ReadAll(moved.descriptor()), "bytes");
}

// Only a regular file within the bound is copied; a FIFO is refused at once rather than waited on.
TEST_F(SealedFileTest, RefusesWhatIsNotARegularFileWithinTheBound) {
  // Nothing writes to this FIFO, so a plain blocking open for reading would not return.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const fs::path over = Write("over", "12345");
  // Sets a size of 2^40 bytes without writing any data.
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
  // The bound equals the five bytes of the target, so it is the target's size that counts and not
  // the link's.
  const auto linked = SealedFile::copy_of(dir_ / "link", 5);
  ASSERT_TRUE(linked.has_value()) << "a link to a regular file is followed";
  EXPECT_EQ(ReadAll(linked->descriptor()), "12345");
}

}  // namespace
}  // namespace orvane::platform
