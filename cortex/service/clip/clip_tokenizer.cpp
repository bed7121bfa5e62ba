#include "service/clip/clip_tokenizer.h"

#include "service/clip/clip_adapters.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace orvane::cortex::service::clip {
namespace {

const embedding::SemanticModelAsset* first_asset(const embedding::SemanticModelProfile& profile,
                                                 embedding::AssetRole role) {
  for (const auto& asset : profile.assets) {
    if (asset.role == role) return &asset;
  }
  return nullptr;
}

// The whole file, or the operating system's error text.
base::Result<std::string> read_whole_file(const std::filesystem::path& file) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> handle(std::fopen(file.c_str(), "rb"));
  if (!handle) return base::make_error(std::strerror(errno));
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, handle.get());
    bytes.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  if (std::ferror(handle.get())) return base::make_error(std::strerror(errno));
  return bytes;
}

}  // namespace

base::Result<SharedTokenizer> load_tokenizer(const embedding::SemanticModelProfile& profile,
                                             const std::filesystem::path& model_root) {
  if (auto adapter = parse_engine_adapter(profile); !adapter) return std::move(adapter).error();
  const embedding::SemanticModelAsset* asset =
      first_asset(profile, embedding::AssetRole::tokenizer);
  if (asset == nullptr) asset = first_asset(profile, embedding::AssetRole::vocab);
  if (asset == nullptr) {
    return base::make_error(
        fmt::format("semantic model profile {} does not define a vocab asset", profile.profile_id));
  }
  auto bytes = read_whole_file(model_root / asset->local_path);
  if (!bytes) return base::make_error("failed to load tokenizer: " + bytes.error().message);
  auto parsed = tokenizer::Tokenizer::from_json(*bytes);
  if (!parsed) return std::move(parsed).error();
  return std::make_shared<const tokenizer::Tokenizer>(std::move(parsed).value());
}

}  // namespace orvane::cortex::service::clip
