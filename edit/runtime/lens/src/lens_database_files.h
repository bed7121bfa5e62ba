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

#include <lensfun/lensfun.h>

namespace orvane::lens_detail {

// Far above any lensfun data file (the largest shipped is well under 1 MiB).
inline constexpr std::uint64_t kMaxLensDatabaseFileBytes = std::uint64_t{32} << 20;

// lensfun's load and its loose lens search take time growing with the square of the entries
// (mounts, cameras, lenses), so a database is bounded in entries as well as in bytes: Debian's
// whole data holds under 5,000 such elements, about 1,200 of them lenses.
inline constexpr std::size_t kMaxLensDatabaseEntries = 32768;
inline constexpr std::size_t kMaxLensDatabaseLenses = 4096;
// The `*.xml` names of a directory considered, in name order.
inline constexpr std::size_t kMaxLensDatabaseFiles = 1024;

// The `<mount>`, `<camera>` and `<lens>` elements of an XML text (references inside an entry
// count too), and of them the lenses.
struct LensDatabaseEntries {
  std::size_t entries = 0;
  std::size_t lenses = 0;
};
LensDatabaseEntries CountLensDatabaseEntries(std::string_view xml);

// Loads every regular `*.xml` file of `dir` (in name order) of at most
// kMaxLensDatabaseFileBytes into `db`, as long as the entries loaded stay within the bounds
// above. Other entries, larger files, files beyond the bounds and files lensfun rejects are
// skipped. True when at least one file loaded.
bool LoadLensDatabaseFiles(lfDatabase* db, const std::filesystem::path& dir);

// What identifies the directory's database files as they are now: each `*.xml` name with its
// file's identity, size and modification time. Empty when the directory cannot be opened.
std::string LensDatabaseFingerprint(const std::filesystem::path& dir);

}  // namespace orvane::lens_detail
