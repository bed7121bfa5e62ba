/*
 * Turns texts into token ids of one fixed length and runs them through a CLIP text encoder for one
 * embedding row each. Tokenizing comes first and records blanks and tokenizer failures per text;
 * run_prepared_texts then refuses the whole request on the first such record, before it chooses
 * between the multimodal session and the text slot. For each chunk, batch_of lays the ids out as
 * one flat buffer, which is wrapped in a tensor and run. The texts must have been prepared with
 * the length the chosen session uses, which engine_context_length gives.
 */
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
  // With 9 ids, none of them padding, and length 6, indexes 0 to 5 are kept and position 5 is
  // overwritten by the id at index 8 if that one is special. With 10 ids of which 4 are padding,
  // text_end is 6, so length 8 cuts padding only and nothing is overwritten. The length test keeps
  // back() off an empty vector.
  if (text_end > length && length > 0 && encoding.special[text_end - 1]) {
    out.back() = encoding.ids[text_end - 1];
  }
  // Adds nothing after a cut, where kept equals length; 5 ids in a context of 8 get 3 pads.
  out.insert(out.end(), length - kept, pad);
  return out;
}

}  // namespace

base::Result<std::vector<std::int64_t>> context_ids(const tokenizer::Tokenizer& tokenizer,
                                                    std::string_view text, std::size_t length) {
  auto encoding = tokenizer.encode_start(text, length);
  if (!encoding) return base::make_error("failed to tokenize text: " + encoding.error().message);
  return fitted(*encoding, length, tokenizer.pad_id().value_or(0));
}

// A refused text doesn't stop the loop: the result has one entry per text at the same index, so
// the refusal can be reported later by position.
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

// Order in the batch decides, not the kind of refusal: a tokenizer failure at index 1 wins over a
// blank at index 2. An empty span is itself refused.
std::optional<base::Error> first_refusal(std::span<const PreparedText> texts) {
  if (texts.empty()) return base::make_error("text batch must not be empty");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].blank) {
      return base::make_error(fmt::format("text at batch index {} must not be empty", i));
    }
    if (texts[i].failure) return base::make_error(*texts[i].failure);
  }
  return std::nullopt;
}

// Copies the ids without checking their count, so each text must hold exactly `length` of them;
// otherwise the buffer no longer matches the n x length shape the callers declare.
base::Result<TextBatchEncoding> batch_of(std::span<const PreparedText> texts, std::size_t length) {
  if (auto refused = first_refusal(texts)) return std::move(*refused);
  TextBatchEncoding batch;
  batch.n = texts.size();
  batch.ids.reserve(texts.size() * length);
  for (const auto& text : texts)
    batch.ids.insert(batch.ids.end(), text.ids.begin(), text.ids.end());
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
    // Refuses instead of truncating: 2147483648 would otherwise wrap to a negative id.
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max()) {
      return base::make_error(fmt::format("text input token id {} does not fit Int32", id));
    }
    narrow.push_back(static_cast<std::int32_t>(id));
  }
  return narrow;
}

// Makes the same choice as run_prepared_texts, so ids prepared with this length fit the session
// that later runs them.
std::size_t engine_context_length(const ClipEngineRecord& engine) {
  return runs_multimodal_session(engine.adapter) ? kMultimodalContextLength
                                                 : text_context_length(engine.adapter);
}

base::Result<std::vector<embedding::Embedding>> run_text_encoder(
    ClipEngineRecord& engine, std::span<const std::string> texts) {
  const auto prepared = prepare_texts(*engine.tokenizer, texts, engine_context_length(engine));
  return run_prepared_texts(engine, prepared);
}

// Checking the whole span here, before chunking, makes a blank text's reported index its place in
// the request; the check in batch_of sees only one chunk and would count from that chunk's start.
base::Result<std::vector<embedding::Embedding>> run_prepared_texts(
    ClipEngineRecord& engine, std::span<const PreparedText> texts) {
  // A refused text costs no session load and no run.
  if (auto refused = first_refusal(texts)) return std::move(*refused);
  if (runs_multimodal_session(engine.adapter)) {
    // The multimodal session records no fixed batch size, hence nullopt.
    return run_in_chunks(texts, std::nullopt, [&](std::span<const PreparedText> chunk) {
      return run_multimodal_text(engine, chunk);
    });
  }
  if (!engine.text_slot) return base::make_error("text session is not initialized");
  return engine.text_slot->with_session(
      [&](EncoderSession& session) { return run_text_session(engine, session, texts); });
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
        // Declared outside the lambda so that the 32-bit ids handed to tensor_view stay alive
        // until run_encoder has returned; `encoded` does the same for the 64-bit case.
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
    ClipEngineRecord& engine, std::span<const PreparedText> texts) {
  auto encoded = batch_of(texts, kMultimodalContextLength);
  if (!encoded) return std::move(encoded).error();
  const std::size_t n = encoded->n;
  auto ids = tensor_view(encoded->ids, {static_cast<std::int64_t>(n), kMultimodalContextLength},
                         "failed to build text input tensor");
  if (!ids) return std::move(ids).error();
  const auto side = static_cast<std::int64_t>(engine.image_size);
  // The session takes both inputs, so a text run feeds black-valued pixels of the right shape: 2
  // texts at side 224 need 2 * 3 * 224 * 224 = 301056 floats. Like the ids, this buffer must
  // outlive the run.
  std::vector<float> zeros(n * 3 * engine.image_size * engine.image_size, 0.0f);
  auto pixels = tensor_view(zeros, {static_cast<std::int64_t>(n), 3, side, side},
                            "failed to build dummy image input tensor");
  if (!pixels) return std::move(pixels).error();
  std::vector<Ort::Value> inputs;
  inputs.push_back(std::move(ids).value());
  inputs.push_back(std::move(pixels).value());

  // Naming just the text output leaves the embeddings of the dummy images unread.
  return run_multimodal(engine, inputs, kMultimodalTextOutput,
                        "failed to run multimodal text ONNX model", n, "text");
}

}  // namespace orvane::cortex::service::clip
