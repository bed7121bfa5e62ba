#include "orvane/platform/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "orvane/platform/file_descriptor.h"
#include "orvane/platform/regular_file.h"

// Kernels since 6.3 can refuse to run a memory file that was not created executable; older
// ones do not know the flag and reject it, so it is tried first and then left out.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace orvane::platform {
namespace {

constexpr unsigned int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// Readable and executable by its owner only.
constexpr mode_t kReadOnlyMode = S_IRUSR | S_IXUSR;

int create_memory_file() {
  const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  const int fd = ::memfd_create("update-package", flags | MFD_EXEC);
  return fd >= 0 || errno != EINVAL ? fd : ::memfd_create("update-package", flags);
}

}  // namespace

std::optional<SealedFile> SealedFile::copy_of(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const auto source = open_regular_file(path);
  struct stat status {};
  if (!source || ::fstat(source->get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return std::nullopt;
  }
  FileDescriptor copy(create_memory_file());
  // Without write permission the copy cannot be opened for writing again, not even through
  // /proc by a process that reaches this one's descriptors.
  const auto append = [&copy](const char* bytes, std::size_t size) { return write_all(copy.get(), bytes, size); };
  if (!copy.valid() || !read_bounded(source->get(), max_bytes, append) ||
      ::fcntl(copy.get(), F_ADD_SEALS, kSeals) != 0 || ::fchmod(copy.get(), kReadOnlyMode) != 0) {
    return std::nullopt;
  }
  // The kernel refuses to run a file that is open for writing anywhere, so the copy is kept
  // through a read-only descriptor of its own and the writable one is closed.
  const std::string writable = "/proc/self/fd/" + std::to_string(copy.get());
  FileDescriptor read_only(::open(writable.c_str(), O_RDONLY | O_CLOEXEC));
  if (read_only.get() < 0) {
    return std::nullopt;
  }
  return SealedFile(std::move(read_only));
}

bool SealedFile::is_sealed(int fd) {
  struct stat status {};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && seals >= 0 &&
         (static_cast<unsigned int>(seals) & kSeals) == kSeals;
}

}  // namespace orvane::platform
