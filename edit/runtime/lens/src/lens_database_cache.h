#pragma once

// The one lensfun database of the process, loaded from a directory and kept until another
// directory is asked for. Handles are shared: a database handed out stays alive while a
// resolution uses it, even when another thread meanwhile replaces the cached one.
#include <filesystem>
#include <memory>

#include <lensfun/lensfun.h>

namespace orvane::lens_detail {

using LensDatabase = std::shared_ptr<const lfDatabase>;

// The database of the directory `path` resolves to, or null when none could be loaded.
LensDatabase CachedLensDatabase(const std::filesystem::path& path);

// Loads `dir` into `db`: false for a null database, an empty, missing or non-directory path, or a
// failed load. File-system errors other than "not found" propagate.
bool LoadLensDatabaseDirectory(lfDatabase* db, const std::filesystem::path& dir);

}  // namespace orvane::lens_detail
