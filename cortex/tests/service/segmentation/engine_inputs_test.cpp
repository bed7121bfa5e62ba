// What a client names or sends, taken badly: set files that are FIFOs, devices or far too
// large are refused at once without harming the engine, and texts of the request are shown
// back cut to a bounded length.

#include "engine_fixture.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/segmentation/echo_text.h"
#include "service/segmentation/model_set.h"
#include "service/segmentation/segmentation_device.h"
#include "service/segmentation/segmentation_engine.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::service::segmentation {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::write_file;
using orvane::testing::write_sparse_file;
using testing::EngineTest;

enum class Bad { Fifo, Device, Oversized };

struct BadFileCase {
  const char* name;
  const char* file;
  Bad kind;
  const char* expected;  // {path} stands for the file's path
};

void make_bad(const fs::path& file, Bad kind) {
  fs::remove(file);
  switch (kind) {
    case Bad::Fifo: orvane::testing::make_fifo(file); break;
    case Bad::Device: fs::create_symlink("/dev/zero", file); break;
    case Bad::Oversized: write_sparse_file(file, kSetFileLimit + 1); break;
  }
}

TEST_F(EngineTest, SetFilesThatAreNotSmallRegularFilesAreRefusedAtOnceAndHarmNothing) {
  const BadFileCase cases[] = {
      {"model set a FIFO", "model_set.json", Bad::Fifo,
       "the ZI Voro model set file {path} cannot be read: not a regular file (a FIFO)"},
      {"model set a link to a device", "model_set.json", Bad::Device,
       "the ZI Voro model set file {path} cannot be read: not a regular file (a character "
       "device)"},
      {"model set over 1 MiB", "model_set.json", Bad::Oversized,
       "the ZI Voro model set file {path} cannot be read: file is larger than 1048576 bytes"},
      {"thresholds a FIFO", "people_sky_head.json", Bad::Fifo,
       "segmentation head thresholds {path} cannot be read: not a regular file (a FIFO)"},
      {"thresholds a link to a device", "people_sky_head.json", Bad::Device,
       "segmentation head thresholds {path} cannot be read: not a regular file (a character "
       "device)"},
      {"thresholds over 1 MiB", "people_sky_head.json", Bad::Oversized,
       "segmentation head thresholds {path} cannot be read: file is larger than 1048576 bytes"},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir bad;
    make_set(bad.path());
    const fs::path file = bad.path() / c.file;
    make_bad(file, c.kind);
    const auto refused = engine_.load_model_set(bad.path().string(), "cpu");
    ASSERT_FALSE(refused);
    std::string expected = c.expected;
    expected.replace(expected.find("{path}"), 6, file.string());
    EXPECT_EQ(refused.error(), segmentation_error(SegmentationErrorKind::ModelNotReady, expected));
    // Refused, not failed inside the lock: a good set loads next, and its status reads.
    ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
    EXPECT_TRUE(status().loaded);
  }
  // An exactly 1 MiB file is read (and then is not JSON).
  make_set(second_.path());
  write_file(second_.path() / "model_set.json", std::string(kSetFileLimit - 1, ' ') + "{");
  const auto read = engine_.load_model_set(second_.path().string(), "cpu");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find(" is not valid: not JSON: "), std::string::npos)
      << read.error().message;
}

TEST(EchoText, ShortTextsStayAndLongOnesAreCutAtACharacterWithTheirLength) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::string limit(kEchoLimit, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"", ""},
      {limit, limit},
      {limit + "b", limit + "\u2026 (cut, 257 bytes)"},
      {std::string(32 << 20, 'x'), std::string(kEchoLimit, 'x') + "\u2026 (cut, 33554432 bytes)"},
      // The euro sign would straddle the limit: it goes whole.
      {std::string(kEchoLimit - 1, 'a') + euro,
       std::string(kEchoLimit - 1, 'a') + "\u2026 (cut, 258 bytes)"},
      {std::string(kEchoLimit - 3, 'a') + euro + "z",
       std::string(kEchoLimit - 3, 'a') + euro + "\u2026 (cut, 257 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(echo_text(c.text), c.shown);
  }
}

TEST_F(EngineTest, RequestTextsAreShownCutInErrorTexts) {
  const std::string huge(1 << 20, 'q');
  const std::string shown = std::string(kEchoLimit, 'q') + "\u2026 (cut, 1048576 bytes)";
  EXPECT_EQ(engine_.load_model_set(huge, "cpu").error(),
            invalid_input("segmentation model directory " + shown + " is not an absolute path"));
  // An absolute directory too long for the system: the path shown is cut as well.
  const std::string directory = "/" + huge;
  EXPECT_EQ(engine_.load_model_set(directory, "cpu").error().message,
            "the ZI Voro model set file /" + std::string(kEchoLimit - 1, 'q') +
                "\u2026 (cut, 1048592 bytes) cannot be read: File name too long (os error 36)");
  EXPECT_EQ(parse_segmentation_device(huge).error().message,
            "segmentation device \"" + shown +
                "\" is not supported; use \"directml\", \"directml:N\", or \"cpu\"");
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  EXPECT_EQ(engine_.get_session(huge).error(),
            segmentation_error(SegmentationErrorKind::SessionNotFound,
                               "segmentation session " + shown + " does not exist"));
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
