#pragma once

// The XML files of a lens database directory, read one by one through checked descriptors and
// handed to lensfun from memory. lensfun's own directory loader opens every `*.xml` with a
// blocking read of unbounded size while the process-wide database lock is held, so a FIFO or a
// huge file beside the real data would stall every lookup of the process.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <lensfun/lensfun.h>

#include "orvane/platform/file_descriptor.h"

namespace orvane::lens_detail {

// Far above any lensfun data file (the largest shipped is well under 1 MiB).
inline constexpr std::uint64_t kMaxLensDatabaseFileBytes = std::uint64_t{32} << 20;

// lensfun's load grows with the square of several counts: the lenses, a lens's calibration
// entries (40,000 in one lens: seconds), the names, mounts or compatible mounts of one entry (a
// multilingual name of 32,768 languages: 6 s). So a database is bounded in elements as well as
// in bytes: every element counts, a database holds at most 4,096 lenses, and one mount, camera
// or lens holds at most 1,024 calibration entries and 256 other elements. Debian's whole data
// has about 43,000 elements and 1,200 lenses, at most 455 calibration entries and 15 other
// elements in one lens. A file at these bounds loads in under half a second.
inline constexpr std::size_t kMaxLensDatabaseElements = 131072;
inline constexpr std::size_t kMaxLensDatabaseLenses = 4096;
inline constexpr std::size_t kMaxEntryCalibrations = 1024;
inline constexpr std::size_t kMaxEntryOtherElements = 256;
// The directory's names read, in the order it lists them, and of them the `*.xml` ones kept.
inline constexpr std::size_t kMaxLensDatabaseNames = 4096;
inline constexpr std::size_t kMaxLensDatabaseFiles = 1024;

// The elements of an XML text (comments, CDATA sections, processing instructions and
// declarations aside), the `<lens>` elements among them, and the most calibration entries
// (distortion, tca, vignetting, crop, field of view, real focal length) and other elements
// inside any one top-level mount, camera or lens. Counting stops once the elements pass
// `stop_after`, so its cost follows the bound rather than the text.
struct LensDatabaseEntries {
  std::size_t elements = 0;
  std::size_t lenses = 0;
  std::size_t entry_calibrations = 0;
  std::size_t entry_other_elements = 0;
};
LensDatabaseEntries CountLensDatabaseEntries(std::string_view xml, std::size_t stop_after = kMaxLensDatabaseElements);

// A database directory as one lookup saw it: opened once, its `*.xml` names read once (at most
// kMaxLensDatabaseFiles of the first kMaxLensDatabaseNames names, then sorted), and the
// fingerprint of those files; a load reads exactly these files from this descriptor.
struct LensDatabaseListing {
  std::filesystem::path dir;
  platform::FileDescriptor dir_fd;
  std::vector<std::string> names;
  // Each name with its file's identity, size and modification time; empty when the directory
  // cannot be opened.
  std::string fingerprint;
};
LensDatabaseListing ListLensDatabaseDirectory(const std::filesystem::path& dir);

// Loads the listed regular files of at most kMaxLensDatabaseFileBytes into `db`, in name order,
// as long as the database stays within the element bounds above. Other entries, larger files,
// files beyond the bounds and files lensfun rejects are skipped. True when at least one file
// loaded.
bool LoadLensDatabaseFiles(lfDatabase* db, const LensDatabaseListing& listing);

}  // namespace orvane::lens_detail
