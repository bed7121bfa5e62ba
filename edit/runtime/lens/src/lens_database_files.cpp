#include "lens_database_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lensfun_compat.h"
#include "orvane/platform/file_descriptor.h"
#include "orvane/platform/regular_file.h"

namespace orvane::lens_detail {
namespace {

bool IsXmlName(std::string_view name) {
  constexpr std::string_view kSuffix = ".xml";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// The `*.xml` names of the directory open at `dir_fd`, sorted.
std::vector<std::string> XmlNames(int dir_fd) {
  std::vector<std::string> names;
  platform::FileDescriptor listing_fd(::dup(dir_fd));
  if (!listing_fd.valid()) {
    return names;
  }
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr) {
    return names;
  }
  (void)listing_fd.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(listing)) {
    if (IsXmlName(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool LoadLensDatabaseFiles(lfDatabase* db, const std::filesystem::path& dir) {
  const platform::FileDescriptor opened_dir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!opened_dir.valid()) {
    return false;
  }
  const int dir_fd = opened_dir.get();
  bool loaded = false;
  std::string contents;
  std::string error;
  for (const std::string& name : XmlNames(dir_fd)) {
    // Each name is opened from the directory's own descriptor, so the directory read is the one
    // listed even if its path is replaced meanwhile.
    if (!platform::read_regular_file_at(dir_fd, name, kMaxLensDatabaseFileBytes, contents, error)) {
      continue;
    }
    const std::string context = (dir / name).string();
    loaded |= lensfun_compat::lf_db_load_data(db, context.c_str(), contents.data(), contents.size()) == 0;
  }
  return loaded;
}

}  // namespace orvane::lens_detail
