/*
 * Picks the tokenizer file a profile names, parses it and wraps the result as a shared constant
 * object.
 */
#include "service/clip/clip_tokenizer.h"

#include "service/clip/clip_adapters.h"

#include <fmt/format.h>

#include <memory>

namespace orvane::cortex::service::clip {
namespace {

const embedding::SemanticModelAsset* first_asset(const embedding::SemanticModelProfile& profile,
                                                 embedding::AssetRole role) {
  for (const auto& asset : profile.assets) {
    if (asset.role == role) return &asset;
  }
  return nullptr;
}

}  // namespace

base::Result<SharedTokenizer> load_tokenizer(const embedding::SemanticModelProfile& profile,
                                             const std::filesystem::path& model_root) {
  // Only the refusal matters here, the adapter value is dropped: a profile with an unsupported
  // engine fails before any file is read.
  if (auto adapter = parse_engine_adapter(profile); !adapter) return std::move(adapter).error();
  const embedding::SemanticModelAsset* asset =
      first_asset(profile, embedding::AssetRole::tokenizer);
  // A tokenizer asset wins wherever it stands in the list; vocab is searched only when there is
  // none.
  if (asset == nullptr) asset = first_asset(profile, embedding::AssetRole::vocab);
  if (asset == nullptr) {
    return base::make_error(
        fmt::format("semantic model profile {} does not define a vocab asset", profile.profile_id));
  }
  auto parsed = tokenizer::Tokenizer::from_file(model_root / asset->local_path);
  if (!parsed) return std::move(parsed).error();
  // Shared as const, so holders of the pointer cannot alter the tokenizer through it.
  return std::make_shared<const tokenizer::Tokenizer>(std::move(parsed).value());
}

}  // namespace orvane::cortex::service::clip
