/*
 * Opens files without waiting, judges the opened descriptor rather than the name, and moves bytes
 * in loops that survive interrupted and partial calls. The readers are layered: read_regular_file
 * calls read_regular_file_at, which opens through open_regular_file_at and passes the descriptor
 * to read_opened_file, whose loop is read_bounded. RegularFileResult carries a bare descriptor, so
 * its callers here wrap it in a FileDescriptor as soon as the open is known to have succeeded.
 */
#include "orvane/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "orvane/platform/ordinary_filesystem.h"

namespace orvane::platform {
namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

std::string too_large(std::uint64_t limit) { return "file is larger than " + std::to_string(limit) + " bytes"; }

}  // namespace

RegularFileResult open_regular_file_at(int directory_fd, const std::filesystem::path& name, int flags, mode_t mode) {
  RegularFileResult result;
  // Without O_NONBLOCK a FIFO would wait here for its other end.
  FileDescriptor fd(::openat(directory_fd, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  const auto failed = [&result](int error) {
    result.os_error = error;
    result.error = std::strerror(error);
  };
  if (!fd.valid()) {
    failed(errno);
    return result;
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    failed(errno);
  } else if (S_ISDIR(opened.st_mode)) {
    failed(EISDIR);
    result.type = S_IFDIR;
  } else if (!S_ISREG(opened.st_mode)) {
    result.error = "not a regular file";
    result.type = opened.st_mode & S_IFMT;
  } else {
    // A negative size would turn into a huge number in the unsigned cast, so it is raised to 0
    // first.
    result.size = static_cast<std::uint64_t>(std::max<off_t>(opened.st_size, 0));
    // Reading a file that stores data does not wait, so the flag only kept the open from
    // waiting. A file of a kernel interface filesystem only looks regular: a read of it may
    // wait for good (/proc/kmsg), so it stays non-blocking.
    const auto pseudo = pseudo_filesystem_of(fd.get());
    const int status = ::fcntl(fd.get(), F_GETFL);
    // A failed filesystem lookup is treated like a listed filesystem: the flag stays on.
    if (pseudo && pseudo->empty() && status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    // Ownership passes to the result only here; on the refusing branches fd still holds the
    // descriptor and closes it on return.
    result.fd = fd.release();
  }
  return result;
}

std::optional<FileDescriptor> open_regular_file(const std::filesystem::path& path) {
  RegularFileResult opened = open_regular_file_at(AT_FDCWD, path, O_RDONLY);
  if (opened.fd < 0) return std::nullopt;
  return FileDescriptor(opened.fd);
}

bool read_bounded(int fd, std::uint64_t max_bytes, const std::function<bool(const char*, std::size_t)>& consume) {
  // One byte past the bound tells a file that grew; a bound of the largest size has no past.
  const std::uint64_t chunk_bytes = max_bytes < kChunkBytes ? max_bytes + 1 : kChunkBytes;
  // With max_bytes 10 the buffer holds 11 bytes: a 10-byte file passes and ends on a read of 0,
  // while an 11-byte one brings total to 11 and fails. From 1 MiB upwards the buffer stays at 1
  // MiB.
  std::vector<char> chunk(static_cast<std::size_t>(chunk_bytes));
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    total += static_cast<std::uint64_t>(got);
    // Checked before consume, which therefore never receives more than max_bytes in all, though it
    // may already have taken earlier pieces when the read fails.
    if (total > max_bytes) {
      errno = EFBIG;
      return false;
    }
    if (!consume(chunk.data(), static_cast<std::size_t>(got))) return false;
  }
}

bool read_opened_file(int fd, std::uint64_t limit, std::string& contents, std::string& error) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    error = std::strerror(errno);
    return false;
  }
  const auto seen = static_cast<std::uint64_t>(std::max<off_t>(opened.st_size, 0));
  // This refuses an oversized file before any read; the limit given to read_bounded still catches
  // one that grows afterwards.
  if (seen > limit) {
    error = too_large(limit);
    return false;
  }
  contents.clear();
  contents.reserve(static_cast<std::size_t>(seen));
  const bool read = read_bounded(fd, limit, [&contents](const char* piece, std::size_t size) {
    contents.append(piece, size);
    return true;
  });
  if (!read) {
    // The lambda above always returns true, so a false result comes from read or from the bound,
    // and both set errno.
    error = errno == EFBIG ? too_large(limit) : std::strerror(errno);
    contents.clear();
  }
  return read;
}

bool read_regular_file_at(int directory_fd, const std::filesystem::path& name, std::uint64_t limit,
                          std::string& contents, std::string& error) {
  const RegularFileResult opened = open_regular_file_at(directory_fd, name, O_RDONLY);
  if (opened.fd < 0) {
    error = opened.error;
    return false;
  }
  const FileDescriptor owned(opened.fd);
  return read_opened_file(owned.get(), limit, contents, error);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::string contents;
  std::string error;
  if (!read_regular_file_at(AT_FDCWD, path, max_bytes, contents, error)) return std::nullopt;
  return contents;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as an error, since repeating it might never end.
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace orvane::platform
