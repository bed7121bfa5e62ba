#pragma once

// The one lensfun database of the process, loaded from a directory and kept until another
// directory is asked for or the directory's files change. Handles are shared: a database handed
// out stays alive while a resolution uses it, even when another thread meanwhile replaces the
// cached one.
//
// A load parses without the cache's lock: one load per directory runs at a time (later callers
// for that directory wait for it and take its result), while lookups of other directories go
// on. A failed load is remembered until the directory's files change, so a bad database costs
// one parse, not one per lookup.
#include <filesystem>
#include <functional>
#include <memory>

#include <lensfun/lensfun.h>

#include "lens_database_files.h"

namespace orvane::lens_detail {

using LensDatabase = std::shared_ptr<const lfDatabase>;

// The database of the directory `path` resolves to, or null when none could be loaded.
LensDatabase CachedLensDatabase(const std::filesystem::path& path);

// Fills a fresh database from a directory as the lookup listed it; false when nothing loaded.
using LensDatabaseLoader = std::function<bool(lfDatabase*, const LensDatabaseListing&)>;

// The same with the load step given (tests hold or fail a load through it).
LensDatabase CachedLensDatabase(const std::filesystem::path& path, const LensDatabaseLoader& load);

// Loads `dir` into `db`: false for a null database, an empty, missing or non-directory path, or a
// failed load. File-system errors other than "not found" propagate.
bool LoadLensDatabaseDirectory(lfDatabase* db, const std::filesystem::path& dir);

// The same for a directory already listed (the cache's loader).
bool LoadListedLensDatabase(lfDatabase* db, const LensDatabaseListing& listing);

}  // namespace orvane::lens_detail
