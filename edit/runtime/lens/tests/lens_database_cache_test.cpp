// The lens database directory and the process-wide database cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "lens_database_cache.h"
#include "lens_database_path.h"
#include "lensfun_compat.h"
#include "orvane/testing/working_directory_guard.h"
#include "support/lens_fixtures.h"
#include "support/lens_test_support.h"

namespace orvane::lens_detail {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::WorkingDirectoryGuard;

bool FindsLens(const LensDatabase& db, const char* model) {
  const lfLens** lenses = lensfun_compat::lf_db_find_lenses(db.get(), nullptr, nullptr, model, 3);
  const bool found = lenses != nullptr;
  lensfun_compat::lf_free(lenses);
  return found;
}

TEST(LensDatabaseCache, SameDirectoryByRelativeAndAbsolutePathLoadsOnce) {
  TempDir dir;
  fs::create_directory(dir.path() / "db");
  std::ofstream(dir.path() / "db" / "main.xml")
      << "<lensdatabase version=\"1\">" << lens_test::kMainDatabase << "</lensdatabase>";
  const LensDatabase absolute = CachedLensDatabase(dir.path() / "db");
  ASSERT_TRUE(absolute);
  {
    WorkingDirectoryGuard cwd(dir.path());
    EXPECT_EQ(CachedLensDatabase("db").get(), absolute.get());
    EXPECT_EQ(CachedLensDatabase("./db/../db/").get(), absolute.get());
  }
  EXPECT_EQ(ResolveDatabasePath(dir.path() / "db"), fs::canonical(dir.path() / "db"));
}

TEST(LensDatabaseCache, AnotherDirectoryReplacesTheCacheButHandedOutDatabasesStayUsable) {
  TempDir first;
  lens_test::WriteDatabase(first, "main.xml", lens_test::kMainDatabase);
  TempDir second;
  lens_test::WriteDatabase(second, "twin.xml", lens_test::kTwinDatabase);

  const LensDatabase held = CachedLensDatabase(first.path());
  ASSERT_TRUE(held);
  const LensDatabase other = CachedLensDatabase(second.path());
  ASSERT_TRUE(other);
  EXPECT_NE(other.get(), held.get());
  EXPECT_EQ(held.use_count(), 1);  // the cache let go of it; this resolution still holds it
  EXPECT_TRUE(FindsLens(held, "Orvane Prime 20mm f/2.8"));
  EXPECT_FALSE(FindsLens(other, "Orvane Prime 20mm f/2.8"));
  // Back to the first directory: a fresh load, the handle still held is another database.
  const LensDatabase again = CachedLensDatabase(first.path());
  EXPECT_NE(again.get(), held.get());
  EXPECT_TRUE(FindsLens(again, "Orvane Prime 20mm f/2.8"));
}

TEST(LensDatabaseCache, FailedLoadLeavesNothingCachedAndTheNextCallTriesAgain) {
  TempDir dir;
  const LensDatabase loaded = CachedLensDatabase(lens_test::MainDatabaseDir());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(CachedLensDatabase(dir.path()));  // a directory without database files
  lens_test::WriteDatabase(dir, "main.xml", lens_test::kMainDatabase);
  const LensDatabase retried = CachedLensDatabase(dir.path());
  ASSERT_TRUE(retried);
  EXPECT_TRUE(FindsLens(retried, "Orvane Plain 50mm f/1.8"));
}

TEST(LensDatabaseCache, NoDirectoryAnywhereGivesNull) {
  TempDir dir;
  WorkingDirectoryGuard cwd(dir.path());
  EXPECT_TRUE(DefaultDatabasePath().empty());
  EXPECT_FALSE(CachedLensDatabase(""));
  EXPECT_FALSE(CachedLensDatabase("missing/lens_calib"));
  EXPECT_FALSE(CachedLensDatabase(dir.path() / "missing"));
}

TEST(LensDatabasePath, DefaultListFindsConfigLensCalibUnderTheWorkingDirectory) {
  TempDir dir;
  fs::create_directories(dir.path() / "src" / "config" / "lens_calib");
  WorkingDirectoryGuard cwd(dir.path());
  EXPECT_EQ(DefaultDatabasePath(), fs::canonical(dir.path() / "src" / "config" / "lens_calib"));
  fs::create_directories(dir.path() / "config" / "lens_calib");
  EXPECT_EQ(DefaultDatabasePath(), fs::canonical(dir.path() / "config" / "lens_calib"));
  // An empty or unusable configured path falls back to the default list.
  EXPECT_EQ(ResolveDatabasePath(""), fs::canonical(dir.path() / "config" / "lens_calib"));
  EXPECT_EQ(ResolveDatabasePath("no/such/dir"), fs::canonical(dir.path() / "config" / "lens_calib"));
}

TEST(LensDatabasePath, RelativePathsAreSearchedBesideTheExecutableFirst) {
  const fs::path exe_dir = GetExecutableDir();
  ASSERT_FALSE(exe_dir.empty());
  const std::string name = "orvane-lens-test-" + std::to_string(::getpid());
  const fs::path beside = exe_dir / "config" / name;
  fs::create_directories(beside);
  TempDir cwd_dir;
  fs::create_directories(cwd_dir.path() / name);
  {
    WorkingDirectoryGuard cwd(cwd_dir.path());
    EXPECT_EQ(ResolveDatabasePath(name), fs::canonical(beside));                  // executable dir / config / p
    EXPECT_EQ(ResolveDatabasePath("x" / fs::path(name)), fs::canonical(beside));  // ... / filename of p
    fs::remove(beside);
    EXPECT_EQ(ResolveDatabasePath(name), fs::canonical(cwd_dir.path() / name));  // then p itself
  }
  std::error_code ignored;
  fs::remove(exe_dir / "config", ignored);  // only when empty: this test created it
}

TEST(LensDatabaseLoad, RejectsWhatIsNotALoadableDirectory) {
  TempDir dir;
  std::ofstream(dir.path() / "file.xml") << "<lensdatabase version=\"1\"></lensdatabase>";
  lfDatabase* db = lensfun_compat::lf_db_create();
  EXPECT_FALSE(LoadLensDatabaseDirectory(nullptr, dir.path()));
  EXPECT_FALSE(LoadLensDatabaseDirectory(db, ""));
  EXPECT_FALSE(LoadLensDatabaseDirectory(db, dir.path() / "missing"));
  EXPECT_FALSE(LoadLensDatabaseDirectory(db, dir.path() / "file.xml"));
  EXPECT_TRUE(LoadLensDatabaseDirectory(db, lens_test::MainDatabaseDir()));
  lensfun_compat::lf_db_destroy(db);
}

TEST(LensDatabaseLoad, FileSystemErrorsOtherThanNotFoundPropagate) {
  TempDir dir;
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");  // too many levels of links
  lfDatabase* db = lensfun_compat::lf_db_create();
  try {
    LoadLensDatabaseDirectory(db, dir.path() / "loop");
    ADD_FAILURE() << "no exception";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("exists"), std::string::npos) << error.what();
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
  }
  lensfun_compat::lf_db_destroy(db);
}

// Threads switching between two directories while others resolve on what they were handed.
TEST(LensDatabaseCache, ConcurrentReplacementNeverDestroysADatabaseInUse) {
  TempDir first;
  lens_test::WriteDatabase(first, "main.xml", lens_test::kMainDatabase);
  TempDir second;
  lens_test::WriteDatabase(second, "main.xml", lens_test::kMainDatabase);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const LensDatabase db = CachedLensDatabase((i + t) % 2 == 0 ? first.path() : second.path());
        if (!db || !FindsLens(db, "Orvane Prime 20mm f/2.8")) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orvane::lens_detail
