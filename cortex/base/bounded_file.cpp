#include "base/bounded_file.h"

#include "base/startup_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orvane::cortex::base {
namespace {

// Why a file of this mode is not read; empty for a regular file.
std::string refusal_of(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return os_error_text(EISDIR);
  if (S_ISFIFO(mode)) return "not a regular file (a FIFO)";
  if (S_ISCHR(mode)) return "not a regular file (a character device)";
  if (S_ISBLK(mode)) return "not a regular file (a block device)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  return "not a regular file";
}

std::string too_large(std::size_t limit) {
  return "file is larger than " + std::to_string(limit) + " bytes";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Expected<std::string, std::string> read_bounded_file(const std::filesystem::path& path,
                                                     std::size_t limit) {
  // Looked at before opening, so a device is never opened at all.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return unexpected(os_error_text(errno));
  if (auto refusal = refusal_of(named.st_mode); !refusal.empty()) return unexpected(refusal);

  // Non-blocking, so that a FIFO put in the file's place since the look cannot hold the open;
  // the descriptor's own type is what counts.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return unexpected(os_error_text(errno));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return unexpected(os_error_text(errno));
  if (auto refusal = refusal_of(opened.st_mode); !refusal.empty()) return unexpected(refusal);
  if (opened.st_size < 0 || static_cast<std::uint64_t>(opened.st_size) > limit) {
    return unexpected(too_large(limit));
  }

  // The file may grow while it is read: one byte past the limit is enough to tell.
  std::string bytes(static_cast<std::size_t>(opened.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got <= limit) {
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, limit + 1));
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return unexpected(too_large(limit));
  bytes.resize(got);
  return bytes;
}

}  // namespace orvane::cortex::base
