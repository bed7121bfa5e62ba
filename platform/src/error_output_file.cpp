/*
 * Makes a fixed-size memory file for a program's standard error and reads it back. The constructor
 * stores the descriptor only after sizing and sealing both succeed.
 */
#include "error_output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvane::platform {

ErrorOutputFile::ErrorOutputFile(std::size_t max_bytes) : max_bytes_(max_bytes) {
  FileDescriptor made(::memfd_create("installer-errors", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The size is set before the seals, because F_SEAL_GROW would make this ftruncate fail.
  if (!made.valid() || ::ftruncate(made.get(), static_cast<off_t>(max_bytes)) != 0 ||
      ::fcntl(made.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return;
  }
  fd_ = std::move(made);
}

std::string ErrorOutputFile::text() const {
  std::string bytes(max_bytes_, '\0');
  std::size_t got = 0;
  while (fd_.valid() && got < bytes.size()) {
    // pread leaves the offset shared with the writers alone, so reading mid-run does not move
    // their next write.
    const ssize_t read = ::pread(fd_.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  if (const auto end = bytes.find('\0'); end != std::string::npos) bytes.resize(end);
  return bytes;
}

}  // namespace orvane::platform
