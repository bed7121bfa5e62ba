#include "lens_database_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lensfun_compat.h"
#include "orvane/platform/regular_file.h"

namespace orvane::lens_detail {
namespace {

bool IsXmlName(std::string_view name) {
  constexpr std::string_view kSuffix = ".xml";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// The `*.xml` names of the directory open at `dir_fd`, sorted: at most kMaxLensDatabaseFiles of
// the first kMaxLensDatabaseNames names it lists, so a directory of a million names costs no
// more than one of a few thousand.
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
  std::size_t read = 0;
  while (read < kMaxLensDatabaseNames && names.size() < kMaxLensDatabaseFiles) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      break;
    }
    ++read;
    if (IsXmlName(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

std::string FileIdentity(const struct stat& info) {
  return std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ' ' + std::to_string(info.st_size) + ' ' +
         std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec);
}

std::string Fingerprint(int dir_fd, const std::vector<std::string>& names) {
  std::string fingerprint = "dir";
  struct stat info {};
  if (::fstat(dir_fd, &info) == 0) {
    fingerprint += ' ' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino);
  }
  for (const std::string& name : names) {
    fingerprint += '\n';
    fingerprint += name;
    // Not following links: a link's own change and its target's both show, the target's
    // through the stat that follows it.
    for (const int flags : {AT_SYMLINK_NOFOLLOW, 0}) {
      fingerprint += ::fstatat(dir_fd, name.c_str(), &info, flags) == 0 ? ' ' + FileIdentity(info) : " -";
    }
  }
  return fingerprint;
}

// The calibration entries of a lens, which lensfun appends one by one to a list it walks anew
// each time.
constexpr std::array<std::string_view, 6> kCalibrationNames = {"distortion", "tca",           "vignetting",
                                                               "crop",       "field_of_view", "real-focal-length"};

bool IsEntryName(std::string_view name) { return name == "lens" || name == "camera" || name == "mount"; }

// Where the markup starting at `at` (a '<') ends, past its closing text; npos when it does not.
std::size_t SkipMarkup(std::string_view xml, std::size_t at, std::string_view open, std::string_view close) {
  if (xml.compare(at, open.size(), open) != 0) {
    return std::string_view::npos;
  }
  const std::size_t end = xml.find(close, at + open.size());
  return end == std::string_view::npos ? xml.size() : end + close.size();
}

// The '>' that closes the tag starting at `at`, skipping quoted attribute values; npos when none.
std::size_t TagEnd(std::string_view xml, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at + 1; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string_view TagName(std::string_view tag) {
  const std::size_t end = tag.find_first_of(" \t\r\n/>");
  return tag.substr(0, end);
}

}  // namespace

LensDatabaseEntries CountLensDatabaseEntries(std::string_view xml, std::size_t stop_after) {
  LensDatabaseEntries count;
  std::size_t depth = 0;
  bool in_entry = false;
  std::size_t entry_depth = 0;  // the depth the open entry's element started at
  std::size_t calibrations = 0;
  std::size_t others = 0;
  std::size_t at = xml.find('<');
  while (at != std::string_view::npos && count.elements <= stop_after) {
    std::size_t next = std::string_view::npos;
    for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"<!--", "-->"},
                                      {"<![CDATA[", "]]>"},
                                      {"<?", "?>"},
                                      {"<!", ">"}}) {
      next = SkipMarkup(xml, at, open, close);
      if (next != std::string_view::npos) {
        break;
      }
    }
    if (next == std::string_view::npos) {
      const std::size_t end = TagEnd(xml, at);
      if (end == std::string_view::npos) {
        break;
      }
      const std::string_view tag = xml.substr(at + 1, end - at - 1);
      if (!tag.empty() && tag.front() == '/') {
        depth -= depth > 0 ? 1 : 0;
        in_entry = in_entry && depth > entry_depth;
      } else if (const std::string_view name = TagName(tag); !name.empty()) {
        const bool self_closing = tag.back() == '/';
        ++count.elements;
        count.lenses += name == "lens" ? 1 : 0;
        if (!in_entry && IsEntryName(name)) {
          in_entry = !self_closing;
          entry_depth = depth;
          calibrations = others = 0;
        } else if (in_entry) {
          const bool calibration =
              std::find(kCalibrationNames.begin(), kCalibrationNames.end(), name) != kCalibrationNames.end();
          count.entry_calibrations = std::max(count.entry_calibrations, calibrations += calibration ? 1 : 0);
          count.entry_other_elements = std::max(count.entry_other_elements, others += calibration ? 0 : 1);
        }
        depth += self_closing ? 0 : 1;
      }
      next = end + 1;
    }
    at = xml.find('<', next);
  }
  return count;
}

LensDatabaseListing ListLensDatabaseDirectory(const std::filesystem::path& dir) {
  LensDatabaseListing listing;
  listing.dir = dir;
  listing.dir_fd = platform::FileDescriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (listing.dir_fd.valid()) {
    listing.names = XmlNames(listing.dir_fd.get());
    listing.fingerprint = Fingerprint(listing.dir_fd.get(), listing.names);
  }
  return listing;
}

bool LoadLensDatabaseFiles(lfDatabase* db, const LensDatabaseListing& listing) {
  if (!listing.dir_fd.valid()) {
    return false;
  }
  bool loaded = false;
  std::string contents;
  std::string error;
  LensDatabaseEntries total;
  for (const std::string& name : listing.names) {
    // Each name is opened from the directory's own descriptor, so the directory read is the one
    // listed even if its path is replaced meanwhile.
    if (!platform::read_regular_file_at(listing.dir_fd.get(), name, kMaxLensDatabaseFileBytes, contents, error)) {
      continue;
    }
    const LensDatabaseEntries file = CountLensDatabaseEntries(contents, kMaxLensDatabaseElements - total.elements);
    if (total.elements + file.elements > kMaxLensDatabaseElements ||
        total.lenses + file.lenses > kMaxLensDatabaseLenses || file.entry_calibrations > kMaxEntryCalibrations ||
        file.entry_other_elements > kMaxEntryOtherElements) {
      continue;
    }
    total.elements += file.elements;
    total.lenses += file.lenses;
    const std::string context = (listing.dir / name).string();
    loaded |= lensfun_compat::lf_db_load_data(db, context.c_str(), contents.data(), contents.size()) == 0;
  }
  return loaded;
}

}  // namespace orvane::lens_detail
