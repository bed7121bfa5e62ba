#include "base/bounded_file.h"

#include "base/checked_file.h"

namespace orvane::cortex::base {

Expected<std::string, std::string> read_bounded_file(const std::filesystem::path& path,
                                                     std::size_t limit) {
  auto file = CheckedFile::open(path, limit);
  if (!file) return unexpected(file.error().text());
  auto bytes = file->read_all();
  if (!bytes) return unexpected(bytes.error().text());
  return std::move(*bytes);
}

}  // namespace orvane::cortex::base
