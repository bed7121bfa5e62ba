#pragma once

// Text embeddings: token ids of fixed context length from the model's tokenizer, run on the
// text session (two-encoder models, inside the text slot) or on the multimodal session with
// a dummy image.

#include "base/result.h"
#include "service/clip/clip_engine_record.h"
#include "service/clip/clip_tokenizer.h"
#include "service/embedding/embedding.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane::cortex::service::clip {

// n x L token ids, text after text.
struct TextBatchEncoding {
  std::vector<std::int64_t> ids;
  std::size_t n = 0;
};

// Each text encoded unchanged with the tokenizer's special tokens, cut or padded to L ids.
// Padding uses the tokenizer's pad id (0 when it names none). A cut keeps the end token the
// post-processor appended, written at the last position, so encoders that pool at the end
// token still find it.
base::Result<TextBatchEncoding> encode_texts(const tokenizer::Tokenizer& tokenizer,
                                             std::span<const std::string> texts,
                                             std::size_t length);

// The ids as 32-bit values; the first id outside that range is the error.
base::Result<std::vector<std::int32_t>> narrow_token_ids(const std::vector<std::int64_t>& ids);

// One embedding row per text, in order, or the first error.
base::Result<std::vector<embedding::Embedding>> run_text_encoder(
    ClipEngineRecord& engine, std::span<const std::string> texts);

// The work inside the text slot: chunked by the model's fixed batch size.
base::Result<std::vector<embedding::Embedding>> run_text_session(
    const ClipEngineRecord& engine, EncoderSession& session, std::span<const std::string> texts);

// Inputs prepared before the multimodal slot is taken; only the text output is fetched.
base::Result<std::vector<embedding::Embedding>> run_multimodal_text(
    ClipEngineRecord& engine, std::span<const std::string> texts);

}  // namespace orvane::cortex::service::clip
