// Profile resolutions from several threads at once while the database directory changes under
// them: every load and search of one thread runs beside another thread's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane/lens/lens_calibration_resolver.h"
#include "orvane/testing/forked_child.h"
#include "orvane/testing/temp_dir.h"
#include "support/lens_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;

// Calls per thread; ORVANE_LENS_THREAD_CALLS asks for a longer run by hand.
int CallsPerThread(int usual) {
  const char* asked = std::getenv("ORVANE_LENS_THREAD_CALLS");
  const int calls = asked != nullptr ? std::atoi(asked) : 0;
  return calls > 0 ? calls : usual;
}

// One directory and a shot that its database calibrates.
struct Source {
  fs::path dir;
  LensInputMeta meta;
};

// A shot at f/2.8 of `lens` at `focal` mm on `camera`, both by `maker`.
LensInputMeta Shot(const char* maker, const char* camera, const char* lens, float focal) {
  LensInputMeta meta;
  meta.camera_maker = meta.lens_maker = maker;
  meta.camera_model = camera;
  meta.lens_model = lens;
  meta.focal_length_mm = focal;
  meta.aperture = 2.8f;
  return meta;
}

LensInputMeta FixtureShot() { return Shot("Orvane", "Alpha One", "Orvane Prime 20mm f/2.8", 20.0f); }

// `threads` threads each resolve `calls` profiles, thread t's call i from source (t + i) modulo
// their count, so the cached directory changes on nearly every call; returns the calls that came
// back without a calibrated profile.
int UncalibratedResolutions(const std::vector<Source>& sources, int threads, int calls) {
  std::atomic<int> uncalibrated{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const Source& source = sources[static_cast<std::size_t>(t + i) % sources.size()];
        LensCorrectionSettings settings;
        settings.database_path = source.dir;
        // A focal length of its own for each call, so that no remembered pick spares a search.
        LensInputMeta meta = source.meta;
        meta.focal_length_mm += static_cast<float>(i % 64) * 0.01f;
        if (LensCalibrationResolver::ResolveProfile(meta, settings, false).status != 0) {
          ++uncalibrated;
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  return uncalibrated.load();
}

// The same in a child process, whose lensfun state starts afresh as in an editor just started
// and whose standard output (a line per resolution) goes nowhere: the count as text, or
// "(child failed)" when it crashed.
std::string UncalibratedInAFreshProcess(const std::vector<Source>& sources, int threads, int calls) {
  return orvane::testing::in_child([&] {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
      return std::string("no /dev/null");
    }
    return std::to_string(UncalibratedResolutions(sources, threads, calls));
  });
}

// One calibrated lens: lensfun keeps state shared by all its lens entries that it makes with the
// first entry and drops with the last, which with few entries happens on nearly every load and
// search.
constexpr std::string_view kOneLensDatabase = R"(
<mount><name>Orvane Mount</name></mount>
<lens>
  <maker>Orvane</maker><model>Orvane Prime 20mm f/2.8</model><mount>Orvane Mount</mount>
  <cropfactor>1.5</cropfactor><aspect-ratio>3:2</aspect-ratio>
  <calibration><distortion model="poly3" focal="20" k1="-0.02"/></calibration>
</lens>
)";

TEST(LensThreads, EightThreadsAlternatingBetweenTwoCopiesOfADatabase) {
  TempDir first;
  TempDir second;
  lens_test::WriteDatabase(first, "one.xml", kOneLensDatabase);
  lens_test::WriteDatabase(second, "one.xml", kOneLensDatabase);
  // A race may pass unnoticed in one process (lensfun's shared count can drift out of reach of
  // zero), so three processes run one after the other.
  for (int process = 0; process < 3; ++process) {
    EXPECT_EQ(UncalibratedInAFreshProcess({{first.path(), FixtureShot()}, {second.path(), FixtureShot()}}, 8,
                                          CallsPerThread(1500)),
              "0")
        << "process " << process;
  }
}

TEST(LensThreads, DebianDataAlternatingWithAFixture) {
  const fs::path debian = "/usr/share/lensfun/version_1";
  if (!fs::is_directory(debian)) {
    GTEST_SKIP() << "no lensfun data at " << debian;
  }
  const LensInputMeta canon = Shot("Canon", "Canon EOS 5D Mark II", "Canon EF 50mm f/1.8", 50.0f);
  TempDir fixture;
  lens_test::WriteDatabase(fixture, "one.xml", kOneLensDatabase);
  EXPECT_EQ(UncalibratedInAFreshProcess({{debian, canon}, {fixture.path(), FixtureShot()}}, 8, CallsPerThread(8)), "0");
}

}  // namespace
}  // namespace orvane
