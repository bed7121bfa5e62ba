#include "service/clip/text_encoding.h"
#include "base/unicode_text.h"

#include "base/text_format.h"
#include "service/clip/clip_session_runs.h"

#include <fmt/format.h>

#include <limits>

namespace orvane::cortex::service::clip {
namespace {

// The encoding fitted to `length` ids.
std::vector<std::int64_t> fitted(const tokenizer::Encoding& encoding, std::size_t length,
                                 std::int64_t pad) {
  std::vector<std::int64_t> out;
  out.reserve(length);
  const std::size_t kept = std::min(encoding.ids.size(), length);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(encoding.ids[i]);
  // The end token is the last id before the definition's own padding; only a cut that drops
  // it writes it at the last position (padding is never the token to keep).
  const std::size_t text_end = encoding.ids.size() - encoding.padded_after;
  if (text_end > length && length > 0 && encoding.special[text_end - 1]) {
    out.back() = encoding.ids[text_end - 1];
  }
  out.insert(out.end(), length - kept, pad);
  return out;
}

// The longest start of `text` of at most `bytes` bytes that ends on a whole character.
std::string_view whole_character_prefix(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0U) == 0x80U) --bytes;
  return text.substr(0, bytes);
}

base::Result<std::vector<std::int64_t>> encoded_ids(const tokenizer::Tokenizer& tokenizer,
                                                    std::string_view text, std::size_t length,
                                                    std::int64_t pad, bool* context_full) {
  auto encoding = tokenizer.encode(text);
  if (!encoding) return base::make_error("failed to tokenize text: " + encoding.error().message);
  if (context_full) *context_full = encoding->ids.size() - encoding->padded_after >= length;
  return fitted(*encoding, length, pad);
}

}  // namespace

base::Result<std::vector<std::int64_t>> context_ids(const tokenizer::Tokenizer& tokenizer,
                                                    std::string_view text, std::size_t length) {
  const std::int64_t pad = tokenizer.pad_id().value_or(0);
  // The ids of the last prefix that filled the context.
  std::optional<std::vector<std::int64_t>> previous;
  for (std::size_t window = kWholeTextBytes; window < text.size(); window *= 2) {
    bool full = false;
    auto ids = encoded_ids(tokenizer, whole_character_prefix(text, window), length, pad, &full);
    if (!ids) return ids;
    if (full && previous && *previous == *ids) return ids;
    previous.reset();
    if (full) previous = std::move(ids).value();
  }
  return encoded_ids(tokenizer, text, length, pad, nullptr);
}

std::vector<PreparedText> prepare_texts(const tokenizer::Tokenizer& tokenizer,
                                        std::span<const std::string> texts, std::size_t length) {
  std::vector<PreparedText> prepared(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (base::text::is_blank(texts[i])) {
      prepared[i].blank = true;
      continue;
    }
    auto ids = context_ids(tokenizer, texts[i], length);
    if (!ids) {
      prepared[i].failure = ids.error().message;
    } else {
      prepared[i].ids = std::move(ids).value();
    }
  }
  return prepared;
}

base::Result<TextBatchEncoding> batch_of(std::span<const PreparedText> texts, std::size_t length) {
  if (texts.empty()) return base::make_error("text batch must not be empty");
  TextBatchEncoding batch;
  batch.n = texts.size();
  batch.ids.reserve(texts.size() * length);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].blank) {
      return base::make_error(fmt::format("text at batch index {} must not be empty", i));
    }
    if (texts[i].failure) return base::make_error(*texts[i].failure);
    batch.ids.insert(batch.ids.end(), texts[i].ids.begin(), texts[i].ids.end());
  }
  return batch;
}

base::Result<TextBatchEncoding> encode_texts(const tokenizer::Tokenizer& tokenizer,
                                             std::span<const std::string> texts,
                                             std::size_t length) {
  const auto prepared = prepare_texts(tokenizer, texts, length);
  return batch_of(prepared, length);
}

base::Result<std::vector<std::int32_t>> narrow_token_ids(const std::vector<std::int64_t>& ids) {
  std::vector<std::int32_t> narrow;
  narrow.reserve(ids.size());
  for (const std::int64_t id : ids) {
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max()) {
      return base::make_error(fmt::format("text input token id {} does not fit Int32", id));
    }
    narrow.push_back(static_cast<std::int32_t>(id));
  }
  return narrow;
}

base::Result<std::vector<embedding::Embedding>> run_text_encoder(
    ClipEngineRecord& engine, std::span<const std::string> texts) {
  if (runs_multimodal_session(engine.adapter)) {
    return run_in_chunks(texts, std::nullopt, [&](std::span<const std::string> chunk) {
      return run_multimodal_text(engine, chunk);
    });
  }
  if (!engine.text_slot) return base::make_error("text session is not initialized");
  // Tokenized before the slot is taken: a long text never holds the session from others.
  const auto prepared =
      prepare_texts(*engine.tokenizer, texts, text_context_length(engine.adapter));
  return engine.text_slot->with_session(
      [&](EncoderSession& session) { return run_text_session(engine, session, prepared); });
}

base::Result<std::vector<embedding::Embedding>> run_text_session(
    const ClipEngineRecord& engine, EncoderSession& session, std::span<const PreparedText> texts) {
  const std::size_t length = text_context_length(engine.adapter);
  return run_in_chunks(
      texts, session.fixed_batch,
      [&](std::span<const PreparedText> chunk) -> base::Result<std::vector<embedding::Embedding>> {
        auto encoded = batch_of(chunk, length);
        if (!encoded) return std::move(encoded).error();
        const std::vector<std::int64_t> shape{static_cast<std::int64_t>(encoded->n),
                                              static_cast<std::int64_t>(length)};
        std::vector<std::int32_t> narrow;
        auto tensor = [&]() -> base::Result<Ort::Value> {
          if (!uses_int32_token_ids(engine.adapter)) {
            return tensor_view(encoded->ids, shape, "failed to build text input tensor");
          }
          auto narrowed = narrow_token_ids(encoded->ids);
          if (!narrowed) return std::move(narrowed).error();
          narrow = std::move(narrowed).value();
          return tensor_view(narrow, shape, "failed to build text input tensor");
        }();
        if (!tensor) return std::move(tensor).error();
        return run_encoder(session, *tensor, "failed to run text ONNX model", engine.layout(),
                           encoded->n, "text");
      });
}

base::Result<std::vector<embedding::Embedding>> run_multimodal_text(
    ClipEngineRecord& engine, std::span<const std::string> texts) {
  auto encoded = encode_texts(*engine.tokenizer, texts, kMultimodalContextLength);
  if (!encoded) return std::move(encoded).error();
  const std::size_t n = encoded->n;
  auto ids = tensor_view(encoded->ids, {static_cast<std::int64_t>(n), kMultimodalContextLength},
                         "failed to build text input tensor");
  if (!ids) return std::move(ids).error();
  const auto side = static_cast<std::int64_t>(engine.image_size);
  std::vector<float> zeros(n * 3 * engine.image_size * engine.image_size, 0.0f);
  auto pixels = tensor_view(zeros, {static_cast<std::int64_t>(n), 3, side, side},
                            "failed to build dummy image input tensor");
  if (!pixels) return std::move(pixels).error();
  std::vector<Ort::Value> inputs;
  inputs.push_back(std::move(ids).value());
  inputs.push_back(std::move(pixels).value());

  return run_multimodal(engine, inputs, kMultimodalTextOutput,
                        "failed to run multimodal text ONNX model", n, "text");
}

}  // namespace orvane::cortex::service::clip
