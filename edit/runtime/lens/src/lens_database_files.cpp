#include "lens_database_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
  // A directory of a million names is read through, but only the first names in sort order are
  // kept past the bound, so memory and every later step stay bounded.
  while (const dirent* entry = ::readdir(listing)) {
    if (IsXmlName(entry->d_name)) {
      names.emplace_back(entry->d_name);
      if (names.size() > 2 * kMaxLensDatabaseFiles) {
        std::sort(names.begin(), names.end());
        names.resize(kMaxLensDatabaseFiles);
      }
    }
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxLensDatabaseFiles) {
    names.resize(kMaxLensDatabaseFiles);
  }
  return names;
}

platform::FileDescriptor OpenDirectory(const std::filesystem::path& dir) {
  return platform::FileDescriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

bool StartsElement(std::string_view xml, std::size_t at, std::string_view tag) {
  if (xml.compare(at, tag.size(), tag) != 0 || at + tag.size() >= xml.size()) {
    return false;
  }
  const char next = xml[at + tag.size()];
  return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

}  // namespace

LensDatabaseEntries CountLensDatabaseEntries(std::string_view xml) {
  LensDatabaseEntries count;
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    if (StartsElement(xml, at, "<lens")) {
      ++count.lenses;
      ++count.entries;
    } else if (StartsElement(xml, at, "<camera") || StartsElement(xml, at, "<mount")) {
      ++count.entries;
    }
  }
  return count;
}

std::string LensDatabaseFingerprint(const std::filesystem::path& dir) {
  const platform::FileDescriptor opened_dir = OpenDirectory(dir);
  if (!opened_dir.valid()) {
    return {};
  }
  const int dir_fd = opened_dir.get();
  std::string fingerprint = "dir";
  struct stat info {};
  if (::fstat(dir_fd, &info) == 0) {
    fingerprint += ' ' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino);
  }
  for (const std::string& name : XmlNames(dir_fd)) {
    fingerprint += '\n';
    fingerprint += name;
    // Not following links: a link's own change and its target's both show, the target's
    // through the stat that follows it.
    for (const int flags : {AT_SYMLINK_NOFOLLOW, 0}) {
      if (::fstatat(dir_fd, name.c_str(), &info, flags) != 0) {
        fingerprint += " -";
        continue;
      }
      fingerprint += ' ' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ' ' +
                     std::to_string(info.st_size) + ' ' + std::to_string(info.st_mtim.tv_sec) + '.' +
                     std::to_string(info.st_mtim.tv_nsec);
    }
  }
  return fingerprint;
}

bool LoadLensDatabaseFiles(lfDatabase* db, const std::filesystem::path& dir) {
  const platform::FileDescriptor opened_dir = OpenDirectory(dir);
  if (!opened_dir.valid()) {
    return false;
  }
  const int dir_fd = opened_dir.get();
  bool loaded = false;
  std::string contents;
  std::string error;
  LensDatabaseEntries total;
  for (const std::string& name : XmlNames(dir_fd)) {
    // Each name is opened from the directory's own descriptor, so the directory read is the one
    // listed even if its path is replaced meanwhile.
    if (!platform::read_regular_file_at(dir_fd, name, kMaxLensDatabaseFileBytes, contents, error)) {
      continue;
    }
    const LensDatabaseEntries file = CountLensDatabaseEntries(contents);
    if (total.entries + file.entries > kMaxLensDatabaseEntries || total.lenses + file.lenses > kMaxLensDatabaseLenses) {
      continue;
    }
    total.entries += file.entries;
    total.lenses += file.lenses;
    const std::string context = (dir / name).string();
    loaded |= lensfun_compat::lf_db_load_data(db, context.c_str(), contents.data(), contents.size()) == 0;
  }
  return loaded;
}

}  // namespace orvane::lens_detail
