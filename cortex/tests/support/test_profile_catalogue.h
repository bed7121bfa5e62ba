#pragma once

// The catalogue of the test build of the service (orvane_cortex_testcat): a tiny
// MobileCLIP-shaped profile whose files are the generated test models and the CLIP tokenizer
// fixture, and a Core ML profile that listings must skip. The file sizes and the text
// model's digest are read from those files when the catalogue is first used.

#include "service/embedding/model_profiles.h"

#include <string_view>

namespace orvane::cortex::testing {

inline constexpr std::string_view kTestcatProfile = "tiny-clip-en";
inline constexpr std::string_view kTestcatRepo = "tiny/clip:s2";
inline constexpr std::string_view kTestcatRevision = "feedfacecafebeef0123456789abcdef01234567";
inline constexpr std::string_view kTestcatCoremlProfile = "tiny-coreml-macos";

// Where each file of the tiny profile lies under a model root, and where the test build
// copies it from.
struct TestcatFile {
  std::string_view local_path;
  std::string_view source;
};
inline constexpr TestcatFile kTestcatFiles[] = {
    {"onnx/text_model.onnx", ORVANE_TESTCAT_MODELS_DIR "/mobileclip2_text.onnx"},
    {"onnx/vision_model.onnx", ORVANE_TESTCAT_MODELS_DIR "/mobileclip2_vision.onnx"},
    {"tokenizer.json", ORVANE_TESTCAT_TOKENIZER},
};

// The two profiles; the first call reads the files, later calls return the same catalogue.
service::embedding::ProfileCatalogue test_profile_catalogue();

}  // namespace orvane::cortex::testing
