#include "orvane/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace orvane::platform {
namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

}  // namespace

std::optional<FileDescriptor> open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK a FIFO would wait here for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return fd;
}

bool read_bounded(int fd, std::uint64_t max_bytes, const std::function<bool(const char*, std::size_t)>& consume) {
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, max_bytes + 1)));
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes || !consume(chunk.data(), static_cast<std::size_t>(got))) return false;
  }
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const auto fd = open_regular_file(path);
  std::string bytes;
  if (!fd || !read_bounded(fd->get(), max_bytes, [&bytes](const char* piece, std::size_t size) {
        bytes.append(piece, size);
        return true;
      })) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace orvane::platform
