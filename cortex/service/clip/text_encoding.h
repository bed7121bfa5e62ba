#pragma once

// Text embeddings: token ids of fixed context length from the model's tokenizer, run on the
// text session (two-encoder models, inside the text slot) or on the multimodal session with
// a dummy image.

#include "base/result.h"
#include "service/clip/clip_engine_record.h"
#include "service/clip/clip_tokenizer.h"
#include "service/embedding/embedding.h"
#include "service/tokenizer/text_windows.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::clip {

// n x L token ids, text after text.
struct TextBatchEncoding {
  std::vector<std::int64_t> ids;
  std::size_t n = 0;
};

// Texts up to this many bytes are tokenized whole; a longer one is read only as far as its
// context's ids need where the tokenizer's definition allows it (Tokenizer::encode_start).
inline constexpr std::size_t kWholeTextBytes = tokenizer::kFirstWindowBytes;

// The text's ids as a context of `length` ids holds them: the tokenizer's encoding with its
// special tokens, cut or padded to `length`. Padding uses the tokenizer's pad id (0 when it
// names none). A cut keeps the end token the post-processor appended, written at the last
// position, so encoders that pool at the end token still find it.
base::Result<std::vector<std::int64_t>> context_ids(const tokenizer::Tokenizer& tokenizer,
                                                    std::string_view text, std::size_t length);

// One text of a request made ready for the encoder before any session lock is taken: its
// context ids, or why it is refused (its batch index is added where the batch is built).
struct PreparedText {
  bool blank = false;
  std::optional<std::string> failure;
  std::vector<std::int64_t> ids;
};

std::vector<PreparedText> prepare_texts(const tokenizer::Tokenizer& tokenizer,
                                        std::span<const std::string> texts, std::size_t length);

// The first refusal among prepared texts, in order (a blank text with its index in `texts`).
std::optional<base::Error> first_refusal(std::span<const PreparedText> texts);

// Prepared texts side by side; the first refusal in order, with its index in `texts`.
base::Result<TextBatchEncoding> batch_of(std::span<const PreparedText> texts, std::size_t length);

// Each text encoded unchanged (context_ids), text after text.
base::Result<TextBatchEncoding> encode_texts(const tokenizer::Tokenizer& tokenizer,
                                             std::span<const std::string> texts,
                                             std::size_t length);

// The ids as 32-bit values; the first id outside that range is the error.
base::Result<std::vector<std::int32_t>> narrow_token_ids(const std::vector<std::int64_t>& ids);

// The context length the engine's text input takes (the multimodal session's or the text
// encoder's).
std::size_t engine_context_length(const ClipEngineRecord& engine);

// One embedding row per text, in order, or the first error: the texts tokenized
// (prepare_texts, before any slot is taken), then run_prepared_texts.
base::Result<std::vector<embedding::Embedding>> run_text_encoder(
    ClipEngineRecord& engine, std::span<const std::string> texts);

// One embedding row per prepared text, in order; a refused text fails the call before any
// session is loaded or run.
base::Result<std::vector<embedding::Embedding>> run_prepared_texts(
    ClipEngineRecord& engine, std::span<const PreparedText> texts);

// The work inside the text slot, on texts tokenized before it was taken: chunked by the
// model's fixed batch size.
base::Result<std::vector<embedding::Embedding>> run_text_session(
    const ClipEngineRecord& engine, EncoderSession& session, std::span<const PreparedText> texts);

// Texts tokenized before the multimodal slot is taken; only the text output is fetched.
base::Result<std::vector<embedding::Embedding>> run_multimodal_text(
    ClipEngineRecord& engine, std::span<const PreparedText> texts);

}  // namespace orvane::cortex::service::clip
