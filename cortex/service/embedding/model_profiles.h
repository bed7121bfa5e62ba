#pragma once

// The built-in catalogue of semantic model profiles: which model each pins, the files that
// belong to it with their sizes and expected digests, and how it is run. Tests pass a
// catalogue of their own of the same shape wherever a lookup happens.

#include "base/result.h"
#include "service/embedding/model_identity.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace orvane::cortex::service::embedding {

enum class AssetRole : std::uint8_t {
  text_model = 0,
  vision_model = 1,
  coreml_text_model = 2,
  coreml_vision_model = 3,
  multimodal_model = 4,
  onnx_config = 5,
  model_config = 6,
  coreml_manifest = 7,
  preprocess_config = 8,
  tokenizer = 9,
  tokenizer_archive = 10,
  tokenizer_config = 11,
  vocab = 12,
  special_tokens = 13,
};

enum class ModelLanguage : std::uint8_t { en = 0, zh = 1, multilingual = 2 };

std::string_view asset_role_name(AssetRole role);
std::string_view model_language_name(ModelLanguage language);

struct SemanticModelAsset {
  AssetRole role;
  std::string_view repo_id;
  std::string_view revision;
  std::string_view remote_path;
  std::string_view local_path;  // relative to the model root, "/"-separated
  std::uint64_t size_bytes;
  std::string_view sha256;  // 64 lower-case hex digits; empty: checked by size alone
};

struct SemanticModelProfile {
  std::string_view profile_id;
  std::string_view display_name;
  std::string_view repo_id;
  std::string_view revision;
  std::string_view engine_profile_id;
  std::string_view embedding_transform;
  std::string_view license;
  std::string_view license_url;
  std::span<const SemanticModelAsset> assets;
  std::uint32_t embedding_dimension;
  std::uint32_t native_embedding_dimension;
  std::uint32_t image_size;
  ModelLanguage language;
  bool native_coreml;
};

using ProfileCatalogue = std::span<const SemanticModelProfile>;

// The four built-in profiles, in listing order.
extern const std::array<SemanticModelProfile, 4> MODEL_PROFILES;

// The profile whose profile id or repository id equals `id` byte for byte.
base::Result<const SemanticModelProfile*> find_model_profile(
    std::string_view id, ProfileCatalogue catalogue = MODEL_PROFILES);

// The profile's first asset of `role`.
base::Result<const SemanticModelAsset*> find_asset(const SemanticModelProfile& profile,
                                                   AssetRole role);

// The model root joined with the local path of the profile's first asset of `role`.
base::Result<std::filesystem::path> asset_path(const SemanticModelProfile& profile,
                                               const std::filesystem::path& model_root,
                                               AssetRole role);

// The platform rule: profiles that run only on the native Core ML backend are refused.
base::Status check_profile_platform_rule(const SemanticModelProfile& profile);

// The identity of the model the profile names (its repository id as the model id).
ModelIdentity profile_identity(const SemanticModelProfile& profile);

// The root of one profile under a model-manager root, without a trailing separator or "."
// (its last component is the profile's folder itself): the profile id is appended unless the
// root's last component already equals it. A ".." is kept for the kernel to resolve.
std::filesystem::path profile_model_root(const std::filesystem::path& root,
                                         std::string_view profile_id);

}  // namespace orvane::cortex::service::embedding
