#include "orvane/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::platform {
namespace {

std::string TooLarge(std::uint64_t limit) { return "file is larger than " + std::to_string(limit) + " bytes"; }

}  // namespace

RegularFileResult OpenRegularFile(int directory_fd, const std::filesystem::path& name, int flags, mode_t mode) {
  RegularFileResult result;
  const int fd = ::openat(directory_fd, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) {
    result.error = std::strerror(errno);
    return result;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    result.error = std::strerror(errno);
  } else if (S_ISDIR(opened.st_mode)) {
    result.error = std::strerror(EISDIR);
  } else if (!S_ISREG(opened.st_mode)) {
    result.error = "not a regular file";
  } else {
    // Waiting on a regular file is harmless; the flag only kept the open from waiting.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    result.fd = fd;
    return result;
  }
  ::close(fd);
  return result;
}

bool ReadOpenedFile(int fd, std::uint64_t limit, std::string& contents, std::string& error) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    error = std::strerror(errno);
    return false;
  }
  const auto seen = static_cast<std::uint64_t>(std::max<off_t>(opened.st_size, 0));
  if (seen > limit) {
    error = TooLarge(limit);
    return false;
  }
  // One byte past the size seen tells whether the file grew since.
  contents.assign(static_cast<std::size_t>(seen) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == contents.size()) {
      if (got > limit) break;
      contents.resize(static_cast<std::size_t>(std::min<std::uint64_t>(contents.size() * 2, limit + 1)));
    }
    const ssize_t n = ::read(fd, contents.data() + got, contents.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      contents.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    error = TooLarge(limit);
    contents.clear();
    return false;
  }
  contents.resize(got);
  return true;
}

bool ReadRegularFile(int directory_fd, const std::filesystem::path& name, std::uint64_t limit, std::string& contents,
                     std::string& error) {
  const RegularFileResult opened = OpenRegularFile(directory_fd, name, O_RDONLY);
  if (opened.fd < 0) {
    error = opened.error;
    return false;
  }
  const bool ok = ReadOpenedFile(opened.fd, limit, contents, error);
  ::close(opened.fd);
  return ok;
}

bool WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace orvane::platform
