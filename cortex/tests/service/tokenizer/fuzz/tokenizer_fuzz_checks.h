#pragma once

// What every encoding must satisfy, whatever the definition and the text: one special flag
// per id, and no more ids padded after the text than there are ids.

#include "service/tokenizer/tokenizer.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvane::cortex::service::tokenizer {

inline void check_encoding(const Tokenizer& tokenizer, std::string_view text) {
  const auto encoding = tokenizer.encode(text);
  if (!encoding) return;
  if (encoding->special.size() != encoding->ids.size() ||
      encoding->padded_after > encoding->ids.size()) {
    std::fprintf(stderr, "inconsistent encoding: %zu ids, %zu flags, %zu padded after\n",
                 encoding->ids.size(), encoding->special.size(), encoding->padded_after);
    std::abort();
  }
}

}  // namespace orvane::cortex::service::tokenizer
