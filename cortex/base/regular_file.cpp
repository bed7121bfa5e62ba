#include "base/regular_file.h"

#include "base/startup_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace orvane::cortex {

namespace {

Unexpected<std::string> os_failure() { return unexpected(os_error_text(errno)); }

std::string larger_than(std::uint64_t max_bytes) {
  return "file is larger than " + std::to_string(max_bytes) + " bytes";
}

// Why a file of this status is not read, or nothing when it may be.
std::optional<std::string> refusal(const struct stat& status, std::uint64_t max_bytes) {
  if (S_ISDIR(status.st_mode)) return os_error_text(EISDIR);
  if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) return larger_than(max_bytes);
  return std::nullopt;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                     std::uint64_t max_bytes) {
  // The type is known before the open: opening a device may have effects of its own.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return os_failure();
  if (auto refused = refusal(status, max_bytes)) return unexpected(std::move(*refused));
  // Without blocking, in case a FIFO took the file's place since; the descriptor is what counts.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return os_failure();
  if (::fstat(file.get(), &status) != 0) return os_failure();
  if (auto refused = refusal(status, max_bytes)) return unexpected(std::move(*refused));

  std::string bytes;
  char chunk[16384];
  while (true) {
    const auto n = ::read(file.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (bytes.size() > max_bytes) return unexpected(larger_than(max_bytes));
  }
  return bytes;
}

}  // namespace orvane::cortex
