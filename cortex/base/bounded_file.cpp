/*
 * Reads a whole file through the checked reader and reduces a structured refusal to its text,
 * dropping the flags.
 */
#include "base/bounded_file.h"

#include "base/checked_file.h"

namespace orvane::cortex::base {

Expected<std::string, std::string> read_bounded_file(const std::filesystem::path& path,
                                                     std::size_t limit) {
  auto bytes = read_checked_file(path, limit);
  if (!bytes) return unexpected(bytes.error().text());
  return std::move(*bytes);
}

}  // namespace orvane::cortex::base
