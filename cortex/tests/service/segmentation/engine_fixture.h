/*
 * Gives each engine test a fresh engine over a fake backend and two temporary directories. The
 * first already holds both set files; the second stays empty until a test fills it through
 * make_set. Nothing is loaded at construction, so a test calls load_model_set itself before it
 * relies on a loaded set.
 */
#pragma once

// The engine over the fake backend with a model directory whose set files are valid, and a
// session start on a small red picture.

#include "blocking_engine.h"
#include "fake_segmentation_backend.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/segmentation/segmentation_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::cortex::service::segmentation::testing {

inline constexpr std::string_view kEngineTarget = "orvane_cortex::service::segmentation::engine";
inline constexpr std::string_view kModelSetJson =
    R"({"schema": 1, "kind": "orvane-ai-model-set", "id": "orvane-ai-mask",
        "model_set_version": 1})";
// The two thresholds differ, so a reader that mixed them up would give visibly different values.
inline constexpr std::string_view kThresholdsJson =
    R"({"validation": {"presence_best_f1_person": {"threshold": 0.5},
                       "person_list_best_f1_nms": {"threshold": 0.25}}})";

// Valid model_set.json and people_sky_head.json in `dir`.
inline void write_set_files(const std::filesystem::path& dir) {
  orvane::testing::write_file(dir / "model_set.json", kModelSetJson);
  orvane::testing::write_file(dir / "people_sky_head.json", kThresholdsJson);
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { make_set(first_.path()); }

  static void make_set(const std::filesystem::path& dir) { write_set_files(dir); }

  // The pixel buffer is copied into the request's string, so the local picture may go out of scope
  // afterwards.
  SegResult<StartResult> start(std::string key = {}, std::uint32_t width = 8,
                               std::uint32_t height = 6) {
    Picture picture(width, height, kRed);
    return engine_.start_session(StartRequest{
        std::move(key), std::string(picture.pixels.begin(), picture.pixels.end()), width, height});
  }

  // Dereferences the result unchecked, so use it where reading the status must succeed.
  SegmentationStatus status() { return *engine_.segmentation_status(); }

  // Declared before engine_, whose initializer reads it.
  FakeModelSwitches switches_;
  BlockingEngine engine_{std::make_shared<FakeBackend>(switches_)};
  orvane::testing::TempDir first_;
  orvane::testing::TempDir second_;
};

}  // namespace orvane::cortex::service::segmentation::testing
