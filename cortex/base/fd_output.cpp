#include "base/fd_output.h"

#include <unistd.h>

#include <cerrno>

namespace orvane::cortex::base {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace orvane::cortex::base
