/*
 * Builds small CLIP model installations on disk for tests. A spec function lists a profile's
 * identity, sizes and files; InstalledClipModel copies those files into its own directory and
 * records matching assets and a profile, and config() then points an engine at that directory. The
 * remaining helpers make a plain input image and measure the length of an embedding.
 */
#include "tests/support/clip_test_support.h"

#include <cmath>

namespace orvane::cortex::testing {

using service::embedding::AssetRole;

std::filesystem::path tokenizer_fixture(const char* name) {
  return std::filesystem::path(ORVANE_TOKENIZER_FIXTURES_DIR) / name;
}

// The caller picks both graphs, but they are installed under fixed paths, so tests can swap a
// graph without changing the layout.
ClipProfileSpec mobileclip_spec(const char* text_model, const char* vision_model) {
  return ClipProfileSpec{
      "tiny-mobileclip",
      "tiny/mobileclip:s2",
      "mobileclip2-openclip",
      "l2_normalize",
      512,
      512,
      256,
      service::embedding::ModelLanguage::en,
      {{AssetRole::text_model, "onnx/s2/text_model.onnx", test_model(text_model)},
       {AssetRole::vision_model, "onnx/s2/vision_model.onnx", test_model(vision_model)},
       {AssetRole::tokenizer, "tokenizer.json", tokenizer_fixture("clip_bpe.json")}}};
}

ClipProfileSpec siglip_spec() {
  return ClipProfileSpec{
      "tiny-siglip",
      "tiny/siglip",
      "siglip2-openclip",
      "l2_normalize",
      768,
      768,
      256,
      service::embedding::ModelLanguage::multilingual,
      {{AssetRole::text_model, "textual/model.onnx", test_model("siglip2_text.onnx")},
       {AssetRole::vision_model, "visual/model.onnx", test_model("siglip2_vision.onnx")},
       {AssetRole::tokenizer, "textual/tokenizer.json", tokenizer_fixture("gemma_bpe.json")}}};
}

// One multimodal graph takes the place of separate text and vision files. The output is shortened
// from 1024 to 512 values, unlike in the other two specs, where both sizes are equal.
ClipProfileSpec jina_spec(const char* model) {
  return ClipProfileSpec{
      "tiny-jina",
      "tiny/jina",
      "jina-clip-v2-onnx-int8",
      "matryoshka_truncate_then_l2_normalize",
      512,
      1024,
      512,
      service::embedding::ModelLanguage::multilingual,
      {{AssetRole::multimodal_model, "onnx/model_int8.onnx", test_model(model)},
       {AssetRole::tokenizer, "tokenizer.json", tokenizer_fixture("xlmr_unigram.json")}}};
}

// The argument is moved from, so the body must read spec_ and not spec.
InstalledClipModel::InstalledClipModel(ClipProfileSpec spec) : spec_(std::move(spec)) {
  for (const auto& file : spec_.files) {
    const auto target = dir_.path() / file.local_path;
    // copy_file does not create directories, and local paths such as "onnx/s2/text_model.onnx" are
    // nested. It also throws if the target exists, so two files of a spec cannot share a local
    // path.
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(file.source, target);
    assets_.push_back({file.role, spec_.repo_id, kClipRevision, file.local_path, file.local_path,
                       std::filesystem::file_size(target), ""});
  }
  // Must come after the loop, since the profile takes the finished asset list.
  profiles_.push_back({spec_.profile_id, "Tiny CLIP", spec_.repo_id, kClipRevision,
                       spec_.engine_profile_id, spec_.embedding_transform, "MIT", "", assets_,
                       spec_.embedding_dimension, spec_.native_embedding_dimension,
                       spec_.image_size, spec_.language, false});
}

// The model is selected by profile id, not repository id, and the revision is the one recorded in
// the assets and profile.
config::SemanticEngineConfig InstalledClipModel::config() const {
  config::SemanticEngineConfig config;
  config.model_id = spec_.profile_id;
  config.revision = std::string(kClipRevision);
  config.model_root = dir_.path().string();
  config.device = "cpu";
  return config;
}

config::EncoderResidencyConfig InstalledClipModel::residency() {
  config::EncoderResidencyConfig residency;
  residency.text_device = "cpu";
  residency.text_idle_unload_seconds = -1;
  residency.vision_idle_unload_seconds = -1;
  return residency;
}

service::embedding::RgbImage solid_image(std::uint32_t width, std::uint32_t height,
                                         std::uint8_t value) {
  // Widening width first keeps the product out of 32-bit arithmetic, where large sizes would wrap.
  // A 2 by 2 image gets 2 * 2 * 3 = 12 equal bytes, a uniform grey.
  return service::embedding::RgbImage{
      width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, value)};
}

// Sums in double to limit rounding error over long vectors: {3, 4} gives 5, and an empty vector
// gives 0.
double vector_length(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

}  // namespace orvane::cortex::testing
