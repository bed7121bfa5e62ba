/*
 * Supplies the default two-step text path of SemanticEngine and the engine that answers every item
 * with a reason for refusal. By default, prepare_texts only wraps the strings in a KeptTexts, and
 * the embed_prepared methods recover them by type and pass them to the engine's own embed_text or
 * embed_text_batch.
 */
#include "service/embedding/embedding.h"

namespace orvane::cortex::service::embedding {
namespace {

// Items go one by one to the single-item operation; the first error ends the batch.
template <typename Item, typename EmbedOne>
base::Result<std::vector<Embedding>> embed_each(const std::vector<Item>& items,
                                                EmbedOne embed_one) {
  // Rows already made are dropped when a later item fails. An empty list gives an empty result
  // without calling embed_one.
  std::vector<Embedding> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    auto row = embed_one(item);
    if (!row) return std::move(row).error();
    rows.push_back(std::move(row).value());
  }
  return rows;
}

// The texts as they came, for engines that prepare nothing ahead.
class KeptTexts final : public PreparedTexts {
 public:
  explicit KeptTexts(std::vector<std::string> texts) : texts(std::move(texts)) {}
  const std::vector<std::string> texts;
};

// The pointer form of dynamic_cast yields null for another type instead of throwing, which lets
// callers answer with an error.
const KeptTexts* kept(const PreparedTexts& prepared) {
  return dynamic_cast<const KeptTexts*>(&prepared);
}

constexpr std::string_view kForeignTexts = "the texts were prepared by another engine";

}  // namespace

// An engine that overrides this to return its own type must override both embed_prepared methods
// too, since the defaults accept nothing but KeptTexts.
std::shared_ptr<const PreparedTexts> SemanticEngine::prepare_texts(std::vector<std::string> texts) {
  return std::make_shared<const KeptTexts>(std::move(texts));
}

base::Result<Embedding> SemanticEngine::embed_prepared_text(const PreparedTexts& text) {
  const auto* texts = kept(text);
  // Two texts are refused here as well, with the same message, because a single row can't answer
  // them.
  if (!texts || texts->texts.size() != 1) return base::make_error(std::string(kForeignTexts));
  return embed_text(texts->texts.front());
}

base::Result<std::vector<Embedding>> SemanticEngine::embed_prepared_texts(
    const PreparedTexts& texts) {
  const auto* own = kept(texts);
  if (!own) return base::make_error(std::string(kForeignTexts));
  return embed_text_batch(own->texts);
}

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
  // The first text already fails, so a non-empty batch returns the same message as a single call.
  return embed_each(texts, [this](const std::string& text) { return embed_text(text); });
}

base::Result<std::vector<Embedding>> UnavailableSemanticEngine::embed_image_batch(
    const std::vector<RgbImage>& images) {
  return embed_each(images, [this](const RgbImage& image) { return embed_image(image); });
}

// The returned engine reports itself prepared but not available, so callers need no null check for
// a missing model.
std::shared_ptr<SemanticEngine> new_no_model_engine() {
  SemanticModelInfo info;
  info.provider = "no model";
  return std::make_shared<UnavailableSemanticEngine>(
      std::move(info),
      "no semantic model is active for the open project; activate a model in Settings");
}

}  // namespace orvane::cortex::service::embedding
