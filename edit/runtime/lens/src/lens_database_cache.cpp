#include "lens_database_cache.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "lens_database_path.h"
#include "lensfun_compat.h"

namespace orvane::lens_detail {
namespace {

namespace fs = std::filesystem;

// Directories whose failed load is remembered; an older failure is simply parsed once more.
constexpr std::size_t kRememberedFailures = 16;

struct LoadedDirectory {
  fs::path directory;
  std::string files;  // LensDatabaseFingerprint at the time of the load
};

bool Same(const LoadedDirectory& a, const fs::path& directory, const std::string& files) {
  return a.directory == directory && a.files == files;
}

struct DatabaseCache {
  std::mutex mutex;  // guards the members; never held across a load
  LensDatabase database;
  LoadedDirectory loaded;
  std::deque<LoadedDirectory> failures;  // newest first
  // One entry per directory being loaded; callers for that directory wait on its mutex.
  std::map<fs::path, std::shared_ptr<std::mutex>> loading;

  // What the cache knows of this directory's files as they are: true with the answer (a
  // database, or null for a remembered failure), false when a load is needed.
  bool Known(const fs::path& directory, const std::string& files, LensDatabase& answer) {
    if (database && Same(loaded, directory, files)) {
      answer = database;
      return true;
    }
    const bool failed = std::any_of(failures.begin(), failures.end(),
                                    [&](const LoadedDirectory& failure) { return Same(failure, directory, files); });
    if (failed) {
      answer = nullptr;
    }
    return failed;
  }

  void RememberFailure(const fs::path& directory, const std::string& files) {
    std::erase_if(failures, [&](const LoadedDirectory& failure) { return failure.directory == directory; });
    failures.push_front({directory, files});
    if (failures.size() > kRememberedFailures) {
      failures.pop_back();
    }
  }
};

DatabaseCache& Cache() {
  static DatabaseCache cache;
  return cache;
}

void DestroyDatabase(const lfDatabase* db) { lensfun_compat::lf_db_destroy(const_cast<lfDatabase*>(db)); }

// False for "not found"; any other failure of the query is thrown under the operation's name.
bool QueryOrThrow(bool answer, const std::error_code& ec, const char* operation, const fs::path& path) {
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error(operation, path, ec);
  }
  return !ec && answer;
}

// Loads the listed directory with `load` into a fresh database; null when nothing loaded.
LensDatabase LoadFresh(const LensDatabaseListing& listing, const LensDatabaseLoader& load) {
  lfDatabase* created = lensfun_compat::lf_db_create();
  if (created == nullptr) {
    return nullptr;
  }
  LensDatabase fresh(created, DestroyDatabase);
  return load(created, listing) ? fresh : nullptr;
}

// Whether `dir` is an existing directory; errors other than "not found" are thrown.
bool IsLoadableDirectory(const fs::path& dir) {
  std::error_code ec;
  const bool exists = fs::exists(dir, ec);
  if (!QueryOrThrow(exists, ec, "exists", dir)) {
    return false;
  }
  const fs::file_status status = fs::status(dir, ec);
  return QueryOrThrow(fs::is_directory(status), ec, "status", dir);
}

}  // namespace

bool LoadLensDatabaseDirectory(lfDatabase* db, const fs::path& dir) {
  return LoadListedLensDatabase(db, ListLensDatabaseDirectory(dir));
}

bool LoadListedLensDatabase(lfDatabase* db, const LensDatabaseListing& listing) {
  if (db == nullptr || listing.dir.empty() || !IsLoadableDirectory(listing.dir)) {
    return false;
  }
  return LoadLensDatabaseFiles(db, listing);
}

LensDatabase CachedLensDatabase(const fs::path& path) { return CachedLensDatabase(path, LoadListedLensDatabase); }

LensDatabase CachedLensDatabase(const fs::path& path, const LensDatabaseLoader& load) {
  DatabaseCache& cache = Cache();
  const fs::path dir = ResolveDatabasePath(path);
  if (dir.empty()) {
    LensDatabase replaced;
    std::lock_guard<std::mutex> lock(cache.mutex);
    replaced = std::move(cache.database);
    cache.loaded = {};
    return nullptr;
  }
  // The one reading of the directory's names for this lookup; a load reads these files.
  const LensDatabaseListing listing = ListLensDatabaseDirectory(dir);
  const std::string& files = listing.fingerprint;

  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    LensDatabase answer;
    if (cache.Known(dir, files, answer)) {
      return answer;
    }
    std::shared_ptr<std::mutex>& entry = cache.loading[dir];
    if (!entry) {
      entry = std::make_shared<std::mutex>();
    }
    gate = entry;
  }

  // One load of this directory at a time; a caller that waited here usually finds the result
  // of the load it waited for.
  std::lock_guard<std::mutex> one_load(*gate);
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    LensDatabase answer;
    if (cache.Known(dir, files, answer)) {
      return answer;
    }
  }
  // Called under the cache's lock once the load ended, however it ended.
  const auto release_gate = [&] {
    const auto entry = cache.loading.find(dir);
    if (entry != cache.loading.end() && entry->second == gate) {
      cache.loading.erase(entry);
    }
  };
  LensDatabase result;
  try {
    result = LoadFresh(listing, load);
  } catch (...) {
    // A file-system error is the caller's to see, and is not remembered: it may pass.
    std::lock_guard<std::mutex> lock(cache.mutex);
    release_gate();
    throw;
  }
  LensDatabase replaced;  // freed after the lock: destroying a database takes its time
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (result) {
    replaced = std::exchange(cache.database, result);
    cache.loaded = {dir, files};
  } else {
    cache.RememberFailure(dir, files);
  }
  release_gate();
  return result;
}

}  // namespace orvane::lens_detail
