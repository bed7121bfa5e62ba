#pragma once

// The character map of the "Precompiled" normalizer: a double-array trie (darts-clone
// layout) over UTF-8 byte strings whose values index NUL-terminated replacement strings.

#include "service/tokenizer/piece.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::tokenizer {

class PrecompiledCharsmap {
 public:
  // `blob` is the decoded map: a little-endian 32-bit trie size in bytes, the trie units,
  // then the replacement strings. Throws LoadError when the layout is inconsistent.
  explicit PrecompiledCharsmap(std::string_view blob);

  // Replacement for the shortest key that is a prefix of `chunk`, if any.
  std::optional<std::string_view> lookup(std::string_view chunk) const;

  // Rewrites every grapheme (whole when short and mapped, else character by character).
  void normalize(Piece& piece) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

// Standard base64 (with padding) to bytes; throws LoadError on malformed input.
std::string decode_base64(std::string_view text);

}  // namespace orvane::cortex::service::tokenizer
