#pragma once

// The vocabulary model: turns one pre-tokenized word into token ids.

#include "service/tokenizer/string_id_map.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::tokenizer {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `word` (non-empty); throws EncodeError when the word cannot be
  // encoded (for example an unknown character and no unknown token).
  virtual void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
  // Appends the ids that `start`, the start of a longer word, is sure to begin with whatever
  // follows it: the first ids tokenize gives the whole word. The default is sure of none.
  virtual void tokenize_start(std::string_view start, std::vector<std::uint32_t>& ids) const {
    (void)start;
    (void)ids;
  }
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

// Ids of the byte fallback tokens "<0x00>" ... "<0xFF>" that the vocabulary has.
using ByteTokenIds = std::array<std::optional<std::uint32_t>, 256>;
ByteTokenIds find_byte_tokens(const StringIdMap& vocab);

// Appends the byte token of every byte of `text` when the vocabulary has them all;
// returns false (appending nothing) otherwise.
bool append_byte_tokens(const ByteTokenIds& byte_ids, std::string_view text,
                        std::vector<std::uint32_t>& out);

}  // namespace orvane::cortex::service::tokenizer
