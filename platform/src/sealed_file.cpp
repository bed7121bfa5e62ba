#include "orvane/platform/sealed_file.h"

#include "orvane/platform/regular_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

// Kernels since 6.3 can refuse to run a memory file that was not created executable; older
// ones do not know the flag and reject it, so it is tried first and then left out.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace orvane::platform {
namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr unsigned int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// Readable and executable by its owner only.
constexpr mode_t kReadOnlyMode = S_IRUSR | S_IXUSR;

// Owns a descriptor until it is released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int create_memory_file() {
  const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  const int fd = ::memfd_create("update-package", flags | MFD_EXEC);
  return fd >= 0 || errno != EINVAL ? fd : ::memfd_create("update-package", flags);
}

// Copies `from` to its end into `to`; false past `max_bytes`, which the file may have grown
// beyond since it was measured.
bool copy_bounded(int from, int to, std::uint64_t max_bytes) {
  std::vector<char> chunk(kChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(from, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes || !WriteAll(to, chunk.data(), static_cast<std::size_t>(got))) return false;
  }
}

}  // namespace

std::optional<SealedFile> SealedFile::copy_of(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Opening without blocking: a FIFO would otherwise wait here for a writer.
  const Descriptor source(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  if (source.get() < 0 || ::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return std::nullopt;
  }
  const Descriptor copy(create_memory_file());
  // Without write permission the copy cannot be opened for writing again, not even through
  // /proc by a process that reaches this one's descriptors.
  if (copy.get() < 0 || !copy_bounded(source.get(), copy.get(), max_bytes) ||
      ::fcntl(copy.get(), F_ADD_SEALS, kSeals) != 0 || ::fchmod(copy.get(), kReadOnlyMode) != 0) {
    return std::nullopt;
  }
  // The kernel refuses to run a file that is open for writing anywhere, so the copy is kept
  // through a read-only descriptor of its own and the writable one is closed.
  const std::string writable = "/proc/self/fd/" + std::to_string(copy.get());
  Descriptor read_only(::open(writable.c_str(), O_RDONLY | O_CLOEXEC));
  if (read_only.get() < 0) {
    return std::nullopt;
  }
  return SealedFile(read_only.release());
}

bool SealedFile::is_sealed(int fd) {
  struct stat status {};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && seals >= 0 &&
         (static_cast<unsigned int>(seals) & kSeals) == kSeals;
}

SealedFile::SealedFile(SealedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SealedFile& SealedFile::operator=(SealedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SealedFile::~SealedFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvane::platform
