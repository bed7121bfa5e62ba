/*
 * Holds the compiled-in profile table and the lookups over it. Each profile row points to a
 * constant array of assets, and the lookups return pointers into those tables without copying.
 * Lookups by id and by role scan in table order and take the first match, so row order matters
 * wherever two rows could match. The remaining functions derive values from a profile: its
 * identity as owned strings, its platform verdict, the path of an asset and the folder it lives
 * in.
 */
#include "service/embedding/model_profiles.h"

#include "base/request_path.h"

#include <fmt/format.h>

namespace orvane::cortex::service::embedding {
namespace {

// Expected SHA-256 digests. Every digest of the catalogue lives in this table; an empty one
// means the file is verified by its size alone. The values must be filled in from the
// published model files (the exact file each asset pins: repository, revision and path).
// Profile 1's assets name the repository without the ":s2" variant suffix of its id.
constexpr std::string_view kMobileClipRepo = "orvane-community/mobileclip2-onnx";
// Shared by the asset rows and the profile row, so that the two agree on the revision. The sizes
// below belong to this revision and have to change with it.
constexpr std::string_view kMobileClipRevision = "ba95759a5bdbaca53e9111e2550a76ec09c8fd9e";
// Rows are positional: role, repository, revision, remote path, local path, size in bytes, digest.
// The array length has to equal the number of rows: too many rows do not compile, but a length
// that is too large leaves zeroed entries, whose role reads as text_model because that enumerator
// is 0.
constexpr std::array<SemanticModelAsset, 6> kMobileClipAssets{{
    {AssetRole::text_model, kMobileClipRepo, kMobileClipRevision, "onnx/s2/text_model.onnx",
     "onnx/s2/text_model.onnx", 254053669, ""},
    {AssetRole::vision_model, kMobileClipRepo, kMobileClipRevision, "onnx/s2/vision_model.onnx",
     "onnx/s2/vision_model.onnx", 143044797, ""},
    {AssetRole::onnx_config, kMobileClipRepo, kMobileClipRevision, "onnx/s2/config.json",
     "onnx/s2/config.json", 98, ""},
    {AssetRole::preprocess_config, kMobileClipRepo, kMobileClipRevision,
     "onnx/s2/preprocessor_config.json", "onnx/s2/preprocessor_config.json", 284, ""},
    {AssetRole::tokenizer, kMobileClipRepo, kMobileClipRevision, "tokenizer.json", "tokenizer.json",
     2224041, ""},
    {AssetRole::tokenizer_config, kMobileClipRepo, kMobileClipRevision, "tokenizer_config.json",
     "tokenizer_config.json", 568, ""},
}};

constexpr std::string_view kJinaRepo = "jinaai/jina-clip-v2";
constexpr std::string_view kJinaRevision = "e10d47f5691d0454a0fb5d13f46f2199b74cb436";
// One multimodal_model file takes the place of separate text and vision models, so find_asset
// fails for text_model and vision_model on this profile.
constexpr std::array<SemanticModelAsset, 6> kJinaAssets{{
    {AssetRole::multimodal_model, kJinaRepo, kJinaRevision, "onnx/model_int8.onnx",
     "onnx/model_int8.onnx", 874350932, ""},
    {AssetRole::model_config, kJinaRepo, kJinaRevision, "config.json", "config.json", 2152, ""},
    {AssetRole::preprocess_config, kJinaRepo, kJinaRevision, "preprocessor_config.json",
     "preprocessor_config.json", 584, ""},
    {AssetRole::tokenizer, kJinaRepo, kJinaRevision, "tokenizer.json", "tokenizer.json", 17082997,
     ""},
    {AssetRole::tokenizer_config, kJinaRepo, kJinaRevision, "tokenizer_config.json",
     "tokenizer_config.json", 1148, ""},
    {AssetRole::special_tokens, kJinaRepo, kJinaRevision, "special_tokens_map.json",
     "special_tokens_map.json", 964, ""},
}};

constexpr std::string_view kSiglipRepo = "immich-app/ViT-B-32-SigLIP2-256__webli";
constexpr std::string_view kSiglipRevision = "762c736d366fc253e9453021144f9fe71789b075";
constexpr std::array<SemanticModelAsset, 7> kSiglipAssets{{
    {AssetRole::text_model, kSiglipRepo, kSiglipRevision, "textual/model.onnx",
     "textual/model.onnx", 1129435819, ""},
    {AssetRole::vision_model, kSiglipRepo, kSiglipRevision, "visual/model.onnx",
     "visual/model.onnx", 378359772, ""},
    {AssetRole::model_config, kSiglipRepo, kSiglipRevision, "config.json", "config.json", 551, ""},
    {AssetRole::preprocess_config, kSiglipRepo, kSiglipRevision, "visual/preprocess_cfg.json",
     "visual/preprocess_cfg.json", 154, ""},
    {AssetRole::tokenizer, kSiglipRepo, kSiglipRevision, "textual/tokenizer.json",
     "textual/tokenizer.json", 34362885, ""},
    {AssetRole::tokenizer_config, kSiglipRepo, kSiglipRevision, "textual/tokenizer_config.json",
     "textual/tokenizer_config.json", 46386, ""},
    {AssetRole::special_tokens, kSiglipRepo, kSiglipRevision, "textual/special_tokens_map.json",
     "textual/special_tokens_map.json", 555, ""},
}};

constexpr std::string_view kSiglipCoreMlRepo = "orvane-community/siglip2-base-256-coreml";
constexpr std::string_view kSiglipCoreMlRevision = "5419f7d827b15c5d7e6e0fe947c25620e1c24a7e";
// The models and the tokenizer are listed as zip archives, so the sizes are those of the archives
// and not of their unpacked contents.
constexpr std::array<SemanticModelAsset, 4> kSiglipCoreMlAssets{{
    {AssetRole::coreml_vision_model, kSiglipCoreMlRepo, kSiglipCoreMlRevision,
     "ImageEncoder.mlmodelc.zip", "ImageEncoder.mlmodelc.zip", 91698362, ""},
    {AssetRole::coreml_text_model, kSiglipCoreMlRepo, kSiglipCoreMlRevision,
     "TextEncoder.mlmodelc.zip", "TextEncoder.mlmodelc.zip", 258591067, ""},
    {AssetRole::tokenizer_archive, kSiglipCoreMlRepo, kSiglipCoreMlRevision, "tokenizer.zip",
     "tokenizer.zip", 5460173, ""},
    {AssetRole::coreml_manifest, kSiglipCoreMlRepo, kSiglipCoreMlRevision, "manifest.json",
     "manifest.json", 669, ""},
}};

}  // namespace

// The three numbers in a row are the embedding dimension, the native dimension and the image size;
// they share one type, so a swap would compile. In the Jina row 512, 1024, 512 means that vectors
// of 1024 values are cut to 512, which is why its transform truncates before normalizing; in the
// other rows both dimensions are equal. The final flag marks profiles that need native Core ML.
// The asset spans refer to the constant arrays above, which live as long as the program.
const std::array<SemanticModelProfile, 4> MODEL_PROFILES{{
    {"mobileclip2-s2-en", "MobileCLIP2 S2 English", "orvane-community/mobileclip2-onnx:s2",
     kMobileClipRevision, "mobileclip2-openclip", "l2_normalize", "apple-amlr",
     "https://github.com/apple/ml-mobileclip/blob/main/LICENSE", kMobileClipAssets, 512, 512, 256,
     ModelLanguage::en, false},
    {"jina-clip-v2-int8-multilingual", "Jina CLIP v2 INT8 Multilingual", kJinaRepo, kJinaRevision,
     "jina-clip-v2-onnx-int8", "matryoshka_truncate_then_l2_normalize", "cc-by-nc-4.0",
     "https://creativecommons.org/licenses/by-nc/4.0/", kJinaAssets, 512, 1024, 512,
     ModelLanguage::multilingual, false},
    {"siglip2-b32-256-multilingual", "SigLIP2 B/32 256 Multilingual", kSiglipRepo, kSiglipRevision,
     "siglip2-openclip", "l2_normalize", "Apache-2.0",
     "https://www.apache.org/licenses/LICENSE-2.0", kSiglipAssets, 768, 768, 256,
     ModelLanguage::multilingual, false},
    {"siglip2-base-256-coreml-macos", "SigLIP2 Base CoreML macOS", kSiglipCoreMlRepo,
     kSiglipCoreMlRevision, "siglip2-coreml-native", "l2_normalize", "Apache-2.0",
     "https://www.apache.org/licenses/LICENSE-2.0", kSiglipCoreMlAssets, 768, 768, 256,
     ModelLanguage::multilingual, true},
}};

// These names are written into the role field of the expected manifest and into the errors of
// find_asset. The switch has no default, so compilers that warn about unhandled enumerators can
// point out a missing case; the final return serves values outside the enumeration.
std::string_view asset_role_name(AssetRole role) {
  switch (role) {
    case AssetRole::text_model: return "text_model";
    case AssetRole::vision_model: return "vision_model";
    case AssetRole::coreml_text_model: return "coreml_text_model";
    case AssetRole::coreml_vision_model: return "coreml_vision_model";
    case AssetRole::multimodal_model: return "multimodal_model";
    case AssetRole::onnx_config: return "onnx_config";
    case AssetRole::model_config: return "model_config";
    case AssetRole::coreml_manifest: return "coreml_manifest";
    case AssetRole::preprocess_config: return "preprocess_config";
    case AssetRole::tokenizer: return "tokenizer";
    case AssetRole::tokenizer_archive: return "tokenizer_archive";
    case AssetRole::tokenizer_config: return "tokenizer_config";
    case AssetRole::vocab: return "vocab";
    case AssetRole::special_tokens: return "special_tokens";
  }
  return "unknown";
}

// The name ends up as the language string of the model identity.
std::string_view model_language_name(ModelLanguage language) {
  switch (language) {
    case ModelLanguage::en: return "en";
    case ModelLanguage::zh: return "zh";
    case ModelLanguage::multilingual: return "multilingual";
  }
  return "unknown";
}

// Either kind of id works: "mobileclip2-s2-en" and "orvane-community/mobileclip2-onnx:s2" find the
// same row, while the repository without ":s2" finds none. The result points into the caller's
// catalogue, which must outlive it.
base::Result<const SemanticModelProfile*> find_model_profile(std::string_view id,
                                                             ProfileCatalogue catalogue) {
  for (const auto& profile : catalogue) {
    if (profile.profile_id == id || profile.repo_id == id) return &profile;
  }
  return base::make_error(fmt::format("unknown semantic model profile {}", id));
}

// The pointer leads into the array behind the profile's span and is valid as long as that array,
// not merely as long as the profile object.
base::Result<const SemanticModelAsset*> find_asset(const SemanticModelProfile& profile,
                                                   AssetRole role) {
  for (const auto& asset : profile.assets) {
    if (asset.role == role) return &asset;
  }
  return base::make_error(fmt::format("semantic model profile {} does not define a {} asset",
                                      profile.profile_id, asset_role_name(role)));
}

// Only joins names; whether the file exists is not looked at. The local path has to be relative,
// because operator/ drops the left side when the right side is absolute.
base::Result<std::filesystem::path> asset_path(const SemanticModelProfile& profile,
                                               const std::filesystem::path& model_root,
                                               AssetRole role) {
  auto asset = find_asset(profile, role);
  if (!asset) return std::move(asset).error();
  return model_root / (*asset)->local_path;
}

// Looks at the profile's flag alone, so the verdict is the same for any model root. A refused
// profile can still be found and listed; check_profile_platform then reports this message as its
// status.
base::Status check_profile_platform_rule(const SemanticModelProfile& profile) {
  if (profile.native_coreml) {
    return base::make_error(fmt::format(
        "semantic model profile {} uses native_coreml inference, which is not supported on Windows",
        profile.profile_id));
  }
  return {};
}

// With the id "p1", "/m" becomes "/m/p1", while "/m/p1" and "/m/p1/" both give "/m/p1". Callers
// can therefore pass either the manager's root or the profile's own folder.
std::filesystem::path profile_model_root(const std::filesystem::path& root,
                                         std::string_view profile_id) {
  // A root given as "/m/p1/." already names the profile's folder: the trailing separators and
  // "." go, so that the last name is the folder. A ".." stays as written: the kernel resolves it
  // after any link before it, as it does for the listing's "<root>/<profile>".
  const std::filesystem::path named(std::string(base::without_trailing_separators(root.native())));
  // Iterating over a path can yield an empty element for a trailing separator, so the last
  // non-empty one is kept. For an empty root it stays empty.
  std::filesystem::path last;
  for (const auto& component : named) {
    if (!component.empty()) last = component;
  }
  // The comparison is by name only. "/m/p1/.." ends in "..", which is not the id, so the result is
  // "/m/p1/../p1".
  if (last == std::filesystem::path(profile_id)) return named;
  // Trimmed once more because joining an empty id would leave a separator at the end.
  return std::string(base::without_trailing_separators((named / profile_id).native()));
}

// The initializers follow the field order of ModelIdentity, and neighbouring strings could be
// swapped without a compile error. Text is copied into owned strings, so the identity does not
// depend on the catalogue's lifetime. For the first profile the model id includes ":s2", unlike
// the repository named by its assets.
ModelIdentity profile_identity(const SemanticModelProfile& profile) {
  return ModelIdentity{std::string(profile.profile_id),
                       std::string(profile.repo_id),
                       std::string(profile.revision),
                       std::string(profile.engine_profile_id),
                       std::string(model_language_name(profile.language)),
                       profile.embedding_dimension,
                       profile.native_embedding_dimension,
                       profile.image_size,
                       std::string(profile.embedding_transform)};
}

}  // namespace orvane::cortex::service::embedding
