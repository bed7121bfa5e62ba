#include "orvane/platform/process_privacy.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>

#include "orvane/platform/file_descriptor.h"
#include "orvane/platform/regular_file.h"

namespace orvane::platform {
namespace {

constexpr std::uint64_t kMaxStatusBytes = 64 * 1024;

}  // namespace

bool make_process_private() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

bool is_traced() {
  // /proc/self/status is not a regular file to fstat, so it is read as it is: a pseudo-file
  // of the kernel's own, never a FIFO.
  const FileDescriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return true;
  std::string status;
  const bool read = read_bounded(fd.get(), kMaxStatusBytes, [&status](const char* piece, std::size_t size) {
    status.append(piece, size);
    return true;
  });
  std::istringstream lines(status);
  for (std::string line; read && std::getline(lines, line);) {
    if (line.starts_with("TracerPid:")) {
      return line.find_first_not_of("0 \t", line.find(':') + 1) != std::string::npos;
    }
  }
  return true;
}

bool open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    FileDescriptor opened(::open("/dev/null", O_RDWR | O_NOCTTY));
    if (opened.get() != fd) return false;
    (void)opened.release();  // it stays open as the standard descriptor
  }
  return true;
}

}  // namespace orvane::platform
