// A user profile whose base_url the URL checks and the HTTP transport would read with different
// hosts is skipped with the loader's bad-file warning, which names the two readings.

#include "service/provider_config/loader.h"

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "tests/service/provider_config/profile_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::cortex::service::provider_config {
namespace {

TEST(AmbiguousBaseUrl, AUserProfileIsSkippedWithTheBadFileWarning) {
  const struct {
    std::string file;
    std::string base_url;
    std::string hosts;  // the two readings
  } cases[] = {
      {"loopback.json", "http://127.0.0.1\\@127.0.0.2:8080/v1",
       "the URL parser reads host 127.0.0.1, a plain reading 127.0.0.2"},
      {"remote.json", "http://127.0.0.1\\@remote.invalid/v1",
       "the URL parser reads host 127.0.0.1, a plain reading remote.invalid"},
  };
  orvane::testing::TempDir dir;
  // Must exist before the load, since the warnings are written during it.
  logging::LogCapture capture;
  for (const auto& c : cases) {
    // The file name doubles as the provider id, so the index lookup below can tell whether this
    // very profile was kept.
    const auto profile = testing::changed_profile([&](Json& p) {
      p["provider_id"] = c.file;
      p["base_url"] = c.base_url;
    });
    orvane::testing::write_file(dir.path() / c.file, profile.dump());
  }
  const auto loaded = load_provider_configs(dir.path());
  // Bad user files do not fail the load as a whole.
  ASSERT_TRUE(loaded) << loaded.error().display();
  for (const auto& c : cases) EXPECT_FALSE(loaded->index.contains(c.file)) << c.file;

  // The vectors are compared in order and in full, so one warning per file is expected,
  // loopback.json first, and no other message for this target.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const std::string path = (dir.path() / c.file).string();
    // The path appears twice: once in the skip notice and once at the start of the error it
    // carries.
    expected.push_back("skipping user provider config " + path + ": provider config " + path +
                       ": base_url " + c.base_url + " is ambiguous: " + c.hosts +
                       ", so the HTTP transport and these checks could read different hosts");
  }
  EXPECT_EQ(capture.messages_for(kLogTarget), expected);
}

}  // namespace
}  // namespace orvane::cortex::service::provider_config
