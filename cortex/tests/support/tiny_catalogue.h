/*
 * Constant asset records tie each file's path, size and digest to bytes that the helpers at the
 * end produce. The profile builder wraps those records, and the two-entry catalogue is made with
 * it. Changing what the helpers write means changing the matching size and digest here too.
 */
#pragma once

// A catalogue of the built-in catalogue's shape with files small enough to write in a test.

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/embedding/model_profiles.h"

#include <array>
#include <string>

namespace orvane::cortex::testing {

inline constexpr std::string_view kTinyRevision = "0123456789abcdef0123456789abcdef01234567";
// sha256("hello world")
inline constexpr std::string_view kHelloDigest =
    "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
// sha256 of kVisionSize bytes i % 251: more than one 1 MiB read.
inline constexpr std::string_view kVisionDigest =
    "b5c324a19845fd0e5fd3bb9471d9ced2215154672c50aca851fc0ca780f761da";
// 1,048,581 bytes: five lie past the 1 MiB boundary, so a reader working in 1 MiB blocks also
// meets a short last block.
inline constexpr std::uint64_t kVisionSize = 1024 * 1024 + 5;

// The sizes must equal the byte counts install_tiny_model writes: 11 for the text model, and 4 for
// the configuration's two braces and two newlines.
inline constexpr std::array<service::embedding::SemanticModelAsset, 3> kTinyAssets{{
    {service::embedding::AssetRole::text_model, "tiny/repo", kTinyRevision, "onnx/text.onnx",
     "onnx/text.onnx", 11, kHelloDigest},
    {service::embedding::AssetRole::vision_model, "tiny/repo", kTinyRevision, "onnx/vision.onnx",
     "onnx/vision.onnx", kVisionSize, kVisionDigest},
    {service::embedding::AssetRole::tokenizer_config, "tiny/repo", kTinyRevision, "config.json",
     "config.json", 4, ""},
}};

// `dimension` fills two neighbouring fields, so a profile in which they differ cannot be made
// here. `assets` is a span, which owns nothing: an array passed in place of the default must stay
// alive while the span is used.
inline constexpr service::embedding::SemanticModelProfile tiny_profile(
    std::string_view profile_id = "tiny-en", std::uint32_t dimension = 512,
    std::span<const service::embedding::SemanticModelAsset> assets = kTinyAssets,
    bool native_coreml = false) {
  return service::embedding::SemanticModelProfile{profile_id,
                                                  "Tiny English",
                                                  "tiny/repo:v1",
                                                  kTinyRevision,
                                                  "mobileclip2-openclip",
                                                  "l2_normalize",
                                                  "MIT",
                                                  "",
                                                  assets,
                                                  dimension,
                                                  dimension,
                                                  256,
                                                  service::embedding::ModelLanguage::en,
                                                  native_coreml};
}

// Both entries use kTinyAssets and differ only in id, dimension (512 and 768) and the Core ML
// flag.
inline const std::array<service::embedding::SemanticModelProfile, 2> kTinyCatalogue{
    tiny_profile(), tiny_profile("tiny-coreml", 768, kTinyAssets, true)};

inline std::string vision_bytes() {
  std::string bytes(kVisionSize, '\0');
  // 251 does not divide 1 MiB, so the pattern is out of step at the block boundary: the byte at
  // offset 1,048,576 is 149, not 0. Reading the first block twice would therefore change the
  // digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Writes the tiny profile's files, all correct, under `root`.
inline void install_tiny_model(const std::filesystem::path& root) {
  orvane::testing::write_file(root / "onnx/text.onnx", "hello world");
  orvane::testing::write_file(root / "onnx/vision.onnx", vision_bytes());
  orvane::testing::write_file(root / "config.json", "{}\n\n");
}

}  // namespace orvane::cortex::testing
