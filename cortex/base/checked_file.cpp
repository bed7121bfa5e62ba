#include "base/checked_file.h"

#include "base/startup_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvane::cortex::base {
namespace {

FileRefusal not_regular(std::string_view what) {
  FileRefusal refusal;
  refusal.reason = "not a regular file" + std::string(what);
  refusal.not_regular = true;
  return refusal;
}

// Why a file of this mode is not read; nothing for a regular file.
Expected<void, FileRefusal> check_mode(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return FileRefusal{EISDIR, {}};
  if (S_ISFIFO(mode)) return not_regular(" (a FIFO)");
  if (S_ISCHR(mode)) return not_regular(" (a character device)");
  if (S_ISBLK(mode)) return not_regular(" (a block device)");
  if (S_ISSOCK(mode)) return not_regular(" (a socket)");
  return not_regular("");
}

FileRefusal too_large(std::uint64_t limit) {
  return FileRefusal{0, "file is larger than " + std::to_string(limit) + " bytes"};
}

// A name that cannot be opened for reading (a socket cannot be opened at all) is described by
// what it is when that says more than the system's error; nothing is read either way.
FileRefusal open_refusal(const std::filesystem::path& path, int error) {
  FileRefusal refusal{error, {}};
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0) {
    if (auto mode = check_mode(named.st_mode); !mode) refusal = std::move(mode).error();
  }
  refusal.unopened = true;
  return refusal;
}

}  // namespace

std::string FileRefusal::text() const { return os_error != 0 ? os_error_text(os_error) : reason; }

std::string FileRefusal::plain_text() const {
  return os_error != 0 ? std::string(std::strerror(os_error)) : reason;
}

Expected<CheckedFile, FileRefusal> CheckedFile::open(const std::filesystem::path& path,
                                                     std::uint64_t limit) {
  // Non-blocking, so that a FIFO cannot hold the open; the descriptor's own type is what
  // counts, whatever the name showed a moment earlier.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unexpected(open_refusal(path, errno));
  CheckedFile file(fd, 0, limit);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return unexpected(FileRefusal{errno, {}});
  if (auto mode = check_mode(opened.st_mode); !mode) return unexpected(std::move(mode).error());
  if (opened.st_size < 0 || static_cast<std::uint64_t>(opened.st_size) > limit) {
    return unexpected(too_large(limit));
  }
  file.size_ = static_cast<std::uint64_t>(opened.st_size);
  return file;
}

CheckedFile::CheckedFile(CheckedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), limit_(other.limit_) {}

CheckedFile& CheckedFile::operator=(CheckedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    limit_ = other.limit_;
  }
  return *this;
}

CheckedFile::~CheckedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path CheckedFile::descriptor_path() const {
  return "/proc/self/fd/" + std::to_string(fd_);
}

Expected<void, FileRefusal> CheckedFile::read_pieces(
    std::span<char> buffer, const std::function<void(std::string_view)>& consume) {
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileRefusal{errno, {}};
    }
    if (got == 0) return {};
    total += static_cast<std::uint64_t>(got);
    if (total > limit_) return too_large(limit_);
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

Expected<std::string, FileRefusal> CheckedFile::read_all() {
  // One read past the size seen is enough to tell whether the file grew.
  std::string bytes(static_cast<std::size_t>(size_) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > limit_) return unexpected(too_large(limit_));
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, limit_ + 1)));
    }
    const ssize_t n = ::read(fd_, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(FileRefusal{errno, {}});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit_) return unexpected(too_large(limit_));
  bytes.resize(got);
  return bytes;
}

Expected<std::string, FileRefusal> read_checked_file(const std::filesystem::path& path,
                                                     std::uint64_t limit) {
  auto file = CheckedFile::open(path, limit);
  if (!file) return unexpected(std::move(file).error());
  return file->read_all();
}

}  // namespace orvane::cortex::base
