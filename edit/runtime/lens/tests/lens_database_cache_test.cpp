// The lens database directory and the process-wide database cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lens_database_cache.h"
#include "lens_database_files.h"
#include "lens_database_path.h"
#include "lens_lookup.h"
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

// A load step the test holds until it lets go, counting the loads it was asked for.
class HeldLoader {
 public:
  LensDatabaseLoader Loader() {
    return [this](lfDatabase* db, const LensDatabaseListing& listing) {
      std::unique_lock lock(mutex_);
      ++loads_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      return LoadListedLensDatabase(db, listing);
    };
  }
  void AwaitLoads(int loads) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return loads_ >= loads; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int Loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int loads_ = 0;
  bool released_ = false;
};

// A slow load of one directory holds neither the cache nor lookups of other directories; a
// second caller for the same directory waits for that load and takes its result.
TEST(LensDatabaseCache, OneLoadPerDirectoryWhileOtherDirectoriesGoOn) {
  using namespace std::chrono_literals;
  TempDir slow;
  lens_test::WriteDatabase(slow, "main.xml", lens_test::kMainDatabase);
  TempDir other;
  lens_test::WriteDatabase(other, "twin.xml", lens_test::kTwinDatabase);
  HeldLoader held;
  auto first = std::async(std::launch::async, [&] { return CachedLensDatabase(slow.path(), held.Loader()); });
  held.AwaitLoads(1);
  auto second = std::async(std::launch::async, [&] { return CachedLensDatabase(slow.path(), held.Loader()); });

  auto elsewhere = std::async(std::launch::async, [&] { return CachedLensDatabase(other.path()); });
  ASSERT_EQ(elsewhere.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(elsewhere.get());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);

  held.Release();
  const LensDatabase loaded = first.get();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(second.get().get(), loaded.get());
  EXPECT_EQ(held.Loads(), 1);
}

// A directory whose load failed is not parsed again until its files change.
TEST(LensDatabaseCache, FailedLoadIsRememberedUntilTheFilesChange) {
  TempDir dir;
  dir.write("bad.xml", "<lensdatabase version=\"1\"><mount><name>M</name></mount><lens><bad>");
  std::atomic<int> loads{0};
  const LensDatabaseLoader counting = [&](lfDatabase* db, const LensDatabaseListing& listing) {
    ++loads;
    return LoadListedLensDatabase(db, listing);
  };
  EXPECT_FALSE(CachedLensDatabase(dir.path(), counting));
  EXPECT_FALSE(CachedLensDatabase(dir.path(), counting));
  EXPECT_FALSE(CachedLensDatabase(dir.path()));
  EXPECT_EQ(loads.load(), 1);

  // Another directory in between does not make the first one forgotten.
  ASSERT_TRUE(CachedLensDatabase(lens_test::MainDatabaseDir(), counting));
  EXPECT_FALSE(CachedLensDatabase(dir.path(), counting));
  EXPECT_EQ(loads.load(), 2);

  lens_test::WriteDatabase(dir, "good.xml", lens_test::kMainDatabase);  // a new file
  const LensDatabase fixed = CachedLensDatabase(dir.path(), counting);
  EXPECT_EQ(loads.load(), 3);
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(FindsLens(fixed, "Orvane Plain 50mm f/1.8"));
  // Loaded and unchanged: served from the cache.
  EXPECT_EQ(CachedLensDatabase(dir.path(), counting).get(), fixed.get());
  EXPECT_EQ(loads.load(), 3);
}

// True when `lens` is one of the entries `db` finds for `model`.
bool LensOf(const LensDatabase& db, const lfLens* lens, const char* model) {
  const lfLens** lenses = lensfun_compat::lf_db_find_lenses(db.get(), nullptr, nullptr, model, 3);
  bool found = false;
  for (const lfLens** entry = lenses; entry != nullptr && *entry != nullptr; ++entry) {
    found |= *entry == lens;
  }
  lensfun_compat::lf_free(lenses);
  return found;
}

// The remembered pick belongs to the database it was made on: a database loaded later, even
// from the same files and at a reused address, gets a pick of its own entries.
TEST(LensLookup, RememberedPickBelongsToItsDatabase) {
  TempDir dir;
  lens_test::WriteDatabase(dir, "main.xml", lens_test::kMainDatabase);
  LensInputMeta meta;
  meta.lens_maker = "Orvane";
  meta.lens_model = "Orvane Prime 20mm f/2.8";
  meta.focal_length_mm = 20.0f;
  meta.aperture = 2.8f;
  for (int round = 0; round < 3; ++round) {
    const LensDatabase db = CachedLensDatabase(dir.path(), [](lfDatabase* fresh, const LensDatabaseListing& listing) {
      return LoadListedLensDatabase(fresh, listing);
    });
    ASSERT_TRUE(db);
    const lfLens* picked = PickBestLens(db, nullptr, meta);
    ASSERT_NE(picked, nullptr);
    EXPECT_TRUE(LensOf(db, picked, meta.lens_model.c_str())) << round;
    EXPECT_EQ(PickBestLens(db, nullptr, meta), picked);  // remembered
    // A new file makes the next round load a new database, with this one released.
    lens_test::WriteDatabase(dir, "extra" + std::to_string(round) + ".xml", lens_test::kTwinDatabase);
  }
}

TEST(LensDatabaseEntries, CountsEveryElementAndTheLargestEntry) {
  struct Case {
    const char* xml;
    std::size_t elements;
    std::size_t lenses;
    std::size_t entry_calibrations;
    std::size_t entry_other_elements;
  };
  const Case cases[] = {
      {"<lensdatabase version=\"1\"></lensdatabase>", 1, 0, 0, 0},
      {"<mount><name>M</name></mount><camera><mount>M</mount></camera>", 4, 0, 0, 1},
      {"<lens>\n<mount>M</mount></lens><lens\tx=\"1\"/><lenses/><lens-x/><cameras><mountain>", 7, 2, 0, 1},
      // Calibration entries of one lens, apart from its other elements; the largest entry counts.
      {"<lens><model>A</model><calibration><distortion a=\"1\"/><tca/><vignetting/><crop/><field_of_view/>"
       "<real-focal-length/></calibration></lens><lens><model>B</model><model lang=\"x\">C</model></lens>",
       12, 2, 6, 2},
      // Comments, CDATA, declarations and a '>' inside a value hide no element and end no entry.
      {"<?xml version=\"1.0\"?><!DOCTYPE x><lens><!-- </lens> <tca/> --><![CDATA[</lens><tca/>]]>"
       "<model a=\"1>2\">M</model><tca/></lens>",
       3, 1, 1, 1},
      {"<lens", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const LensDatabaseEntries count = CountLensDatabaseEntries(c.xml);
    EXPECT_EQ(count.elements, c.elements) << c.xml;
    EXPECT_EQ(count.lenses, c.lenses) << c.xml;
    EXPECT_EQ(count.entry_calibrations, c.entry_calibrations) << c.xml;
    EXPECT_EQ(count.entry_other_elements, c.entry_other_elements) << c.xml;
  }
}

std::string Times(std::string_view element, std::size_t count) {
  std::string xml;
  for (std::size_t i = 0; i < count; ++i) {
    xml += element;
  }
  return xml;
}

bool HasLens(lfDatabase* db, const char* model) {
  const lfLens** lenses = lensfun_compat::lf_db_find_lenses(db, nullptr, nullptr, model, 3);
  lensfun_compat::lf_free(lenses);
  return lenses != nullptr;
}

// Files that would take the database past its element bounds are skipped before lensfun parses
// them; the files before them still load.
TEST(LensDatabaseLoad, FilesBeyondTheElementBoundsAreSkipped) {
  TempDir dir;
  lens_test::WriteDatabase(dir, "a.xml", lens_test::kMainDatabase);
  lens_test::WriteDatabase(dir, "b.xml", Times("<mount><name>Extra</name></mount>", kMaxLensDatabaseElements / 2));
  lens_test::WriteDatabase(dir, "c.xml",
                           Times("<lens><maker>X</maker><model>Many</model></lens>", kMaxLensDatabaseLenses));
  lfDatabase* db = lensfun_compat::lf_db_create();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(LoadLensDatabaseDirectory(db, dir.path()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(HasLens(db, "Many"));  // c.xml would pass the lens bound after a.xml's lenses
  EXPECT_TRUE(HasLens(db, "Orvane Prime 20mm f/2.8"));
  lensfun_compat::lf_db_destroy(db);
}

// One lens with a file's worth of calibration entries (lensfun takes seconds for tens of
// thousands) or of names is skipped after a count; one at the bounds loads.
TEST(LensDatabaseLoad, AnEntryBeyondItsBoundsIsSkipped) {
  // A lens with five elements of its own (maker, model, mount, crop factor, calibration) besides
  // `names` and the calibration entries `calibrations`.
  const auto lens = [](const char* model, std::string_view names, std::string_view calibrations) {
    return "<lens><maker>X</maker><model>" + std::string(model) + "</model>" + std::string(names) +
           "<mount>M</mount><cropfactor>1</cropfactor><calibration>" + std::string(calibrations) +
           "</calibration></lens>";
  };
  const std::string distortion = "<distortion model=\"poly3\" focal=\"20\" k1=\"0.01\"/>";
  const std::string name = "<model lang=\"x\">N</model>";
  struct Case {
    const char* model;
    std::string body;
    bool loads;
  } cases[] = {
      {"Calibrated", lens("Calibrated", "", Times(distortion, kMaxEntryCalibrations)), true},
      {"Overcalibrated", lens("Overcalibrated", "", Times(distortion, kMaxEntryCalibrations + 1)), false},
      {"Hugely", lens("Hugely", "", Times(distortion, 160000)), false},
      {"Named", lens("Named", Times(name, kMaxEntryOtherElements - 5), ""), true},
      {"Overnamed", lens("Overnamed", Times(name, kMaxEntryOtherElements - 4), ""), false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    lens_test::WriteDatabase(dir, "lens.xml", c.body);
    lfDatabase* db = lensfun_compat::lf_db_create();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(LoadLensDatabaseDirectory(db, dir.path()), c.loads) << c.model;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.model;
    EXPECT_EQ(HasLens(db, c.model), c.loads) << c.model;
    lensfun_compat::lf_db_destroy(db);
  }
}

// A file of 9 MB whose one lens has 160,000 calibration entries (lensfun alone takes about half
// a minute) fails its directory's load in about the time of a count, and is not read again: its
// next lookup and one of another directory meanwhile answer at once.
TEST(LensDatabaseCache, AFailingHugeDatabaseHoldsNoLookupLong) {
  using namespace std::chrono_literals;
  std::string xml = "<lens><maker>X</maker><model>Huge</model><calibration>";
  for (int i = 0; i < 160000; ++i) {
    xml += "<distortion model=\"poly3\" focal=\"" + std::to_string(10 + i) + "\" k1=\"0.01\" k2=\"0\"/>";
  }
  TempDir huge;
  lens_test::WriteDatabase(huge, "huge.xml", xml + "</calibration></lens>");
  ASSERT_TRUE(CachedLensDatabase(lens_test::MainDatabaseDir()));

  const auto started = std::chrono::steady_clock::now();
  auto failing = std::async(std::launch::async, [&] { return CachedLensDatabase(huge.path()); });
  const auto other = std::async(std::launch::async, [&] { return CachedLensDatabase(lens_test::MainDatabaseDir()); });
  ASSERT_EQ(other.wait_for(1s), std::future_status::ready);
  ASSERT_EQ(failing.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(failing.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(CachedLensDatabase(huge.path()));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}

// A directory's names are read up to the file bound, whatever else it holds.
TEST(LensDatabaseListing, KeepsAtMostTheFileBound) {
  TempDir dir;
  for (std::size_t i = 0; i <= kMaxLensDatabaseFiles; ++i) {
    dir.write("f" + std::to_string(i) + ".xml", "");
  }
  const LensDatabaseListing listing = ListLensDatabaseDirectory(dir.path());
  EXPECT_EQ(listing.names.size(), kMaxLensDatabaseFiles);
  EXPECT_TRUE(std::is_sorted(listing.names.begin(), listing.names.end()));
  EXPECT_EQ(ListLensDatabaseDirectory(dir.path()).fingerprint, listing.fingerprint);
  EXPECT_TRUE(ListLensDatabaseDirectory(dir.path() / "missing").fingerprint.empty());
}

}  // namespace
}  // namespace orvane::lens_detail
