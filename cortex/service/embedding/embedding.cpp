#include "service/embedding/embedding.h"

namespace orvane::cortex::service::embedding {
namespace {

// Items go one by one to the single-item operation; the first error ends the batch.
template <typename Item, typename EmbedOne>
base::Result<std::vector<Embedding>> embed_each(const std::vector<Item>& items,
                                                EmbedOne embed_one) {
  std::vector<Embedding> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    auto row = embed_one(item);
    if (!row) return std::move(row).error();
    rows.push_back(std::move(row).value());
  }
  return rows;
}

}  // namespace

UnavailableSemanticEngine::UnavailableSemanticEngine(SemanticModelInfo info, std::string reason)
    : info_(std::move(info)), reason_(std::move(reason)) {}

base::Result<Embedding> UnavailableSemanticEngine::embed_text(std::string_view) {
  return base::make_error("semantic model is unavailable: " + reason_);
}

base::Result<Embedding> UnavailableSemanticEngine::embed_image(const RgbImage&) {
  return base::make_error("semantic model is unavailable: " + reason_);
}

base::Result<std::vector<Embedding>> UnavailableSemanticEngine::embed_text_batch(
    const std::vector<std::string>& texts) {
  return embed_each(texts, [this](const std::string& text) { return embed_text(text); });
}

base::Result<std::vector<Embedding>> UnavailableSemanticEngine::embed_image_batch(
    const std::vector<RgbImage>& images) {
  return embed_each(images, [this](const RgbImage& image) { return embed_image(image); });
}

std::shared_ptr<SemanticEngine> new_no_model_engine() {
  SemanticModelInfo info;
  info.provider = "no model";
  return std::make_shared<UnavailableSemanticEngine>(
      std::move(info),
      "no semantic model is active for the open project; activate a model in Settings");
}

}  // namespace orvane::cortex::service::embedding
