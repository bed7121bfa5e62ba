#include "base/ordinary_filesystem.h"

#include <cerrno>
#include <string>

#include "orvane/platform/ordinary_filesystem.h"

namespace orvane::cortex::base {

Expected<void, FileRefusal> require_ordinary_filesystem(int fd) {
  const auto pseudo = platform::pseudo_filesystem_of(fd);
  if (!pseudo) return unexpected(FileRefusal{errno, {}});
  if (!pseudo->empty()) {
    // Regular by its mode, so not_regular stays false: the reason names what it is.
    return unexpected(
        FileRefusal{0, "not a file of an ordinary filesystem (" + std::string(*pseudo) + ")"});
  }
  return {};
}

}  // namespace orvane::cortex::base
