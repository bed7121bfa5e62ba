#pragma once

// The XML files of a lens database directory, read one by one through checked descriptors and
// handed to lensfun from memory. lensfun's own directory loader opens every `*.xml` with a
// blocking read of unbounded size while the process-wide database lock is held, so a FIFO or a
// huge file beside the real data would stall every lookup of the process.
#include <cstdint>
#include <filesystem>

#include <lensfun/lensfun.h>

namespace orvane::lens_detail {

// Far above any lensfun data file (the largest shipped is well under 1 MiB).
inline constexpr std::uint64_t kMaxLensDatabaseFileBytes = std::uint64_t{32} << 20;

// Loads every regular `*.xml` file of `dir` (in name order) of at most
// kMaxLensDatabaseFileBytes into `db`. Other entries, larger files and files lensfun rejects are
// skipped. True when at least one file loaded.
bool LoadLensDatabaseFiles(lfDatabase* db, const std::filesystem::path& dir);

}  // namespace orvane::lens_detail
