#include "lens_database_cache.h"

#include <mutex>
#include <system_error>

#include "lens_database_files.h"
#include "lens_database_path.h"
#include "lensfun_compat.h"

namespace orvane::lens_detail {
namespace {

namespace fs = std::filesystem;

struct DatabaseCache {
  std::mutex mutex;
  LensDatabase database;
  fs::path directory;
  bool loaded = false;

  void Clear() {
    database.reset();
    directory.clear();
    loaded = false;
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

}  // namespace

bool LoadLensDatabaseDirectory(lfDatabase* db, const fs::path& dir) {
  if (db == nullptr || dir.empty()) {
    return false;
  }
  std::error_code ec;
  const bool exists = fs::exists(dir, ec);
  if (!QueryOrThrow(exists, ec, "exists", dir)) {
    return false;
  }
  const fs::file_status status = fs::status(dir, ec);
  if (!QueryOrThrow(fs::is_directory(status), ec, "status", dir)) {
    return false;
  }
  return LoadLensDatabaseFiles(db, dir);
}

LensDatabase CachedLensDatabase(const fs::path& path) {
  DatabaseCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const fs::path dir = ResolveDatabasePath(path);
  if (dir.empty()) {
    cache.Clear();
    return nullptr;
  }
  if (cache.database && cache.loaded && dir == cache.directory) {
    return cache.database;
  }
  lfDatabase* created = lensfun_compat::lf_db_create();
  if (created == nullptr) {
    cache.Clear();
    return nullptr;
  }
  LensDatabase fresh(created, DestroyDatabase);
  const bool ok = LoadLensDatabaseDirectory(created, dir);
  cache.loaded = ok;
  cache.directory = dir;
  cache.database = ok ? fresh : nullptr;
  return cache.database;
}

}  // namespace orvane::lens_detail
