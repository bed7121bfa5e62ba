#pragma once

// Model roots for the CLIP engine's tests: a profile of the catalogue's shape whose files are
// the generated test models and the tokenizer fixtures, copied into a fresh root, with the
// sizes the verification expects.

#include "config/config.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/embedding/embedding.h"
#include "service/embedding/model_profiles.h"
#include "tests/support/test_models.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::cortex::testing {

inline constexpr std::string_view kClipRevision = "00112233445566778899aabbccddeeff00112233";

// A tokenizer definition of the tokenizer's own test fixtures.
std::filesystem::path tokenizer_fixture(const char* name);

struct ModelFile {
  service::embedding::AssetRole role;
  std::string local_path;
  std::filesystem::path source;
};

struct ClipProfileSpec {
  std::string profile_id;
  std::string repo_id;
  std::string engine_profile_id;
  std::string embedding_transform = "l2_normalize";
  std::uint32_t embedding_dimension = 512;
  std::uint32_t native_embedding_dimension = 512;
  std::uint32_t image_size = 256;
  service::embedding::ModelLanguage language = service::embedding::ModelLanguage::en;
  std::vector<ModelFile> files;
};

// MobileCLIP2-shaped: 77 int64 ids, 256 px, 512 dims, CLIP BPE tokenizer without a pad token.
ClipProfileSpec mobileclip_spec(const char* text_model = "mobileclip2_text.onnx",
                                const char* vision_model = "mobileclip2_vision.onnx");
// SigLIP2-shaped: 64 int32 ids, 256 px, 768 dims, Gemma-style tokenizer (pad id 0).
ClipProfileSpec siglip_spec();
// Jina-shaped: one multimodal session, 512 px, native 1024 cut to 512, XLM-R-style
// tokenizer (pad id 1).
ClipProfileSpec jina_spec(const char* model = "jina_multimodal.onnx");

// The described profile's files under a fresh model root, and a one-profile catalogue of it.
class InstalledClipModel {
 public:
  explicit InstalledClipModel(ClipProfileSpec spec);
  InstalledClipModel(const InstalledClipModel&) = delete;
  InstalledClipModel& operator=(const InstalledClipModel&) = delete;

  service::embedding::ProfileCatalogue catalogue() const { return profiles_; }
  const service::embedding::SemanticModelProfile& profile() const { return profiles_.front(); }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Model id = the profile id, the matching revision, this root and the CPU.
  config::SemanticEngineConfig config() const;
  // Both encoders on the CPU, never unloaded.
  static config::EncoderResidencyConfig residency();

 private:
  ClipProfileSpec spec_;
  orvane::testing::TempDir dir_;
  std::vector<service::embedding::SemanticModelAsset> assets_;
  std::vector<service::embedding::SemanticModelProfile> profiles_;
};

// A width x height image of one colour.
service::embedding::RgbImage solid_image(std::uint32_t width, std::uint32_t height,
                                         std::uint8_t value);

// Euclidean length in 64-bit.
double vector_length(const std::vector<float>& v);

}  // namespace orvane::cortex::testing
