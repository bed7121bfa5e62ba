/*
 * Prepares a CLIP engine from configuration and then answers embedding calls from the record it
 * built. Preparation parses devices and idle policies, resolves the profile, loads the tokenizer
 * and builds either one multimodal slot or a text and an image slot, each holding a loader instead
 * of a session. The embedding methods pass that record to the text and image encoder functions,
 * and single-item calls are batches of one whose only row is taken out. The slot methods work on
 * whichever slots the record has, so an absent slot is a normal state.
 */
#include "service/clip/ort_clip.h"

#include "base/text_format.h"
#include "logging/logging.h"
#include "service/clip/clip_tokenizer.h"
#include "service/clip/image_encoding.h"
#include "service/clip/text_encoding.h"
#include "service/embedding/model_manifest.h"
#include "service/ort/checked_model.h"
#include "service/ort/ort_device.h"
#include "service/ort/ort_environment.h"

#include <fmt/format.h>

#include <chrono>

namespace orvane::cortex::service::clip {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Truncates towards zero: 1999 microseconds are logged as 1 ms.
std::int64_t whole_ms(SteadyClock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// The single row of a one-item batch.
base::Result<embedding::Embedding> only_row(base::Result<std::vector<embedding::Embedding>> rows,
                                            std::string_view kind) {
  // An encoder error is passed on as it is; the row count is looked at only on success, and both
  // zero rows and two rows are errors.
  if (!rows) return std::move(rows).error();
  if (rows->size() != 1) {
    return base::make_error(
        fmt::format("expected one {} embedding row, got {}", kind, rows->size()));
  }
  return std::move(rows->front());
}

// An encoder model with the size and digest the catalogue gives it: each load checks them on
// the descriptor it then reads, so a file replaced after preparation is refused.
base::Result<ort::ModelFile> model_file(const embedding::SemanticModelProfile& profile,
                                        const std::filesystem::path& model_root,
                                        embedding::AssetRole role) {
  // A profile that lists no asset for this role ends the preparation here, before any slot is
  // built.
  auto asset = embedding::find_asset(profile, role);
  if (!asset) return std::move(asset).error();
  return ort::ModelFile(model_root / (*asset)->local_path,
                        ort::ModelExpectation{(*asset)->size_bytes, std::string((*asset)->sha256)});
}

// Texts tokenized by this engine's tokenizer for its text input.
class TokenizedTexts final : public embedding::PreparedTexts {
 public:
  // The type also serves as a mark: embed_prepared_texts recognises its own input by it.
  explicit TokenizedTexts(std::vector<PreparedText> texts) : texts(std::move(texts)) {}
  // Const because the object is handed out behind a shared pointer and may be embedded more than
  // once.
  const std::vector<PreparedText> texts;
};

}  // namespace

OrtClipEngine::OrtClipEngine(ClipEngineRecord record) : record_(std::move(record)) {}

base::Result<embedding::Embedding> OrtClipEngine::embed_text(std::string_view text) {
  // The encoder takes owned strings, so the view is copied into an array of one.
  const std::string texts[] = {std::string(text)};
  return only_row(run_text_encoder(record_, texts), "text");
}

base::Result<std::vector<embedding::Embedding>> OrtClipEngine::embed_text_batch(
    const std::vector<std::string>& texts) {
  return run_text_encoder(record_, texts);
}

std::shared_ptr<const embedding::PreparedTexts> OrtClipEngine::prepare_texts(
    std::vector<std::string> texts) {
  // The clip:: qualifier is needed: inside this method the plain name finds the member, which
  // hides the namespace function. The tokenizer must be set in the record, as
  // prepare_ort_clip_engine does.
  return std::make_shared<const TokenizedTexts>(
      clip::prepare_texts(*record_.tokenizer, texts, engine_context_length(record_)));
}

base::Result<embedding::Embedding> OrtClipEngine::embed_prepared_text(
    const embedding::PreparedTexts& text) {
  // The handle may hold several texts; all of them are then encoded before only_row rejects the
  // result.
  return only_row(embed_prepared_texts(text), "text");
}

base::Result<std::vector<embedding::Embedding>> OrtClipEngine::embed_prepared_texts(
    const embedding::PreparedTexts& texts) {
  // The base type says nothing about the token ids, so the dynamic type is tested before they are
  // read; any other implementation of PreparedTexts gives null and an error.
  const auto* tokenized = dynamic_cast<const TokenizedTexts*>(&texts);
  if (!tokenized) return base::make_error("the texts were prepared by another engine");
  return run_prepared_texts(record_, tokenized->texts);
}

base::Result<embedding::Embedding> OrtClipEngine::embed_image(const embedding::RgbImage& image) {
  // A span over the caller's single image, so its pixels are not copied to form the batch.
  return only_row(run_image_encoder(record_, std::span(&image, 1)), "image");
}

base::Result<std::vector<embedding::Embedding>> OrtClipEngine::embed_image_batch(
    const std::vector<embedding::RgbImage>& images) {
  return run_image_encoder(record_, images);
}

embedding::SemanticModelInfo OrtClipEngine::model_info() const {
  // The cast picks the identity part out of the record. The provider is the vision device's label,
  // also when the text encoder runs on another device.
  return embedding::SemanticModelInfo{static_cast<const embedding::ModelIdentity&>(record_),
                                      record_.provider, base::path_text(record_.model_root), ""};
}

void OrtClipEngine::unload_idle_encoders() {
  // Preparation sets either the multimodal slot or the other two, so the tests skip what this
  // engine does not have.
  if (record_.text_slot) embedding::unload_if_idle(*record_.text_slot);
  if (record_.image_slot) embedding::unload_if_idle(*record_.image_slot);
  if (record_.multimodal_slot) embedding::unload_if_idle(*record_.multimodal_slot);
}

asio::awaitable<runtime::AsyncRwLock::Hold> OrtClipEngine::hold_encoder(embedding::EncoderUse use) {
  // A multimodal engine has one session for both uses, so `use` plays no part here.
  if (record_.multimodal_slot) {
    auto hold = record_.multimodal_slot->hold();
    co_return co_await std::move(hold);
  }
  // Bound by reference, so the hold is taken on the record's own slot.
  auto& slot = use == embedding::EncoderUse::text ? record_.text_slot : record_.image_slot;
  // Without a slot there is nothing to lock, and the caller gets a default-constructed hold.
  if (!slot) co_return runtime::AsyncRwLock::Hold();
  auto hold = slot->hold();
  co_return co_await std::move(hold);
}

std::vector<embedding::EncoderResidencyStatus> OrtClipEngine::encoder_residency() {
  std::vector<embedding::EncoderResidencyStatus> entries;
  if (record_.text_slot) entries.push_back(embedding::slot_residency_status(*record_.text_slot));
  if (record_.image_slot) entries.push_back(embedding::slot_residency_status(*record_.image_slot));
  if (record_.multimodal_slot)
    entries.push_back(embedding::slot_residency_status(*record_.multimodal_slot));
  return entries;
}

base::Result<std::unique_ptr<OrtClipEngine>> prepare_ort_clip_engine(
    const config::SemanticEngineConfig& config, const config::EncoderResidencyConfig& residency,
    embedding::ProfileCatalogue catalogue) {
  // Devices and idle policies are parsed before any model file is looked at, so a configuration
  // mistake is reported first. Only the vision device has a fallback, the engine's general device.
  auto text_device = ort::parse_ort_device(residency.text_device);
  if (!text_device) return std::move(text_device).error();
  auto vision_device = ort::parse_ort_device(residency.vision_device.value_or(config.device));
  if (!vision_device) return std::move(vision_device).error();
  auto text_policy = embedding::IdleUnload::from_seconds(residency.text_idle_unload_seconds);
  if (!text_policy) return std::move(text_policy).error();
  auto vision_policy = embedding::IdleUnload::from_seconds(residency.vision_idle_unload_seconds);
  if (!vision_policy) return std::move(vision_policy).error();

  const auto t0 = SteadyClock::now();
  const std::filesystem::path model_root(config.model_root);
  auto manifest = embedding::resolve_model_manifest(config.model_id, model_root, catalogue);
  if (!manifest) return std::move(manifest).error();
  // The revision must match exactly; otherwise the engine would serve embeddings of another model
  // revision than the one configured.
  if (manifest->revision != config.revision) {
    return base::make_error(fmt::format(
        "configured semantic model revision {} does not match resolved profile revision {} for {}",
        config.revision, manifest->revision, manifest->profile_id));
  }
  auto profile = embedding::find_model_profile(manifest->profile_id, catalogue);
  if (!profile) return std::move(profile).error();
  // A reference to the catalogue's profile, used for the paths, sizes and dimensions below.
  const embedding::SemanticModelProfile& p = **profile;
  auto adapter = parse_engine_adapter(p);
  if (!adapter) return std::move(adapter).error();
  // The adapter name parses, but this engine has no ONNX route for it, so it is refused before the
  // runtime is initialised.
  if (*adapter == EngineAdapter::siglip2_coreml_native) {
    return base::make_error(fmt::format(
        "semantic model profile {} uses adapter {} which is not yet wired for ONNX inference",
        p.profile_id, p.engine_profile_id));
  }
  const auto validation_ms = whole_ms(SteadyClock::now() - t0);

  const auto t1 = SteadyClock::now();
  // Timed apart from validation and tokenizer loading, so the log line shows which part of a slow
  // start took the time.
  ort::init_ort_environment();
  const auto environment_ms = whole_ms(SteadyClock::now() - t1);

  const std::string text_label = ort::ort_device_label(*text_device);
  const std::string vision_label = ort::ort_device_label(*vision_device);

  const auto t2 = SteadyClock::now();
  auto tokenizer = load_tokenizer(p, model_root);
  if (!tokenizer) return std::move(tokenizer).error();
  const auto tokenizer_ms = whole_ms(SteadyClock::now() - t2);

  ClipEngineRecord record;
  record.tokenizer = std::move(tokenizer).value();
  // Ends in "; " because each branch below appends its own clause to make one log line.
  const std::string prepared = fmt::format(
      "prepared ORT clip profile {} ({}) from {} (profile validation {} ms, ORT environment {} "
      "ms, tokenizer {} ms); ",
      p.profile_id, p.engine_profile_id, config.model_root, validation_ms, environment_ms,
      tokenizer_ms);
  // The single slot runs on the vision device but follows the text idle policy. The text device
  // and the vision policy must still parse, though this branch does not use them.
  if (runs_multimodal_session(*adapter)) {
    auto path = model_file(p, model_root, embedding::AssetRole::multimodal_model);
    if (!path) return std::move(path).error();
    logging::info(
        kOrtClipTarget,
        prepared + fmt::format("the multimodal session loads on {} at first use", vision_label));
    record.multimodal_slot = embedding::EncoderSlot<MultimodalSession>::multimodal(
        vision_label, *text_policy,
        multimodal_session_loader(std::move(path).value(), *vision_device, p.image_size,
                                  p.native_embedding_dimension));
  } else {
    // Both files are resolved before the log line; no step after it returns an error, so the line
    // is written only for an engine that is handed out.
    auto text_path = model_file(p, model_root, embedding::AssetRole::text_model);
    if (!text_path) return std::move(text_path).error();
    auto vision_path = model_file(p, model_root, embedding::AssetRole::vision_model);
    if (!vision_path) return std::move(vision_path).error();
    logging::info(kOrtClipTarget,
                  prepared + fmt::format("the text encoder loads on {} and the image encoder on {} "
                                         "at first use",
                                         text_label, vision_label));
    // The slot receives a loader with the facts the session must match; a model that disagrees
    // with its profile is reported when the loader runs, not here.
    record.text_slot = embedding::EncoderSlot<EncoderSession>::text(
        text_label, *text_policy,
        text_session_loader(std::move(text_path).value(), *text_device,
                            p.native_embedding_dimension, *adapter));
    record.image_slot = embedding::EncoderSlot<EncoderSession>::image(
        vision_label, *vision_policy,
        vision_session_loader(std::move(vision_path).value(), *vision_device, p.image_size,
                              p.native_embedding_dimension));
  }

  // Assigns through the base reference, so only the identity fields change and the tokenizer and
  // slots set above stay. It must happen before the record is moved into the engine.
  static_cast<embedding::ModelIdentity&>(record) = *manifest;
  record.provider = vision_label;
  record.model_root = std::filesystem::path(manifest->model_root);
  record.adapter = *adapter;
  return std::make_unique<OrtClipEngine>(std::move(record));
}

base::Result<std::shared_ptr<embedding::SemanticEngine>> prepare_clip_semantic_engine(
    const config::SemanticEngineConfig& config, const config::EncoderResidencyConfig& residency,
    embedding::ProfileCatalogue catalogue) {
  auto engine = prepare_ort_clip_engine(config, residency, catalogue);
  if (!engine) return std::move(engine).error();
  // Ownership passes from the unique pointer to a shared one of the base type.
  return std::shared_ptr<embedding::SemanticEngine>(std::move(engine).value());
}

}  // namespace orvane::cortex::service::clip
