#pragma once

// What every encoding must satisfy, whatever the definition and the text: one special flag
// per id, no more ids padded after the text than there are ids, and a start read alone
// (encode_start) that begins as the whole text's encoding does.

#include "service/tokenizer/tokenizer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvane::cortex::service::tokenizer {

inline void check_consistent(const Encoding& encoding) {
  if (encoding.special.size() != encoding.ids.size() ||
      encoding.padded_after > encoding.ids.size()) {
    std::fprintf(stderr, "inconsistent encoding: %zu ids, %zu flags, %zu padded after\n",
                 encoding.ids.size(), encoding.special.size(), encoding.padded_after);
    std::abort();
  }
}

inline void check_encoding(const Tokenizer& tokenizer, std::string_view text) {
  const auto encoding = tokenizer.encode(text);
  if (encoding) check_consistent(*encoding);
  // The context length of the text encoders.
  constexpr std::size_t kWanted = 77;
  const auto start = tokenizer.encode_start(text, kWanted);
  if (!start) {
    if (encoding) {
      std::fprintf(stderr, "the start is refused (%s) though the whole text encodes\n",
                   start.error().message.c_str());
      std::abort();
    }
    return;
  }
  check_consistent(*start);
  if (!encoding) return;
  // The ids both hold before the start's own end: its end token and padding stand where the
  // whole text goes on.
  const std::size_t text_ids = start->ids.size() - start->padded_after;
  const std::size_t compared =
      std::min({kWanted, text_ids > 0 ? text_ids - 1 : 0, encoding->ids.size()});
  if (!std::equal(start->ids.begin(), start->ids.begin() + static_cast<std::ptrdiff_t>(compared),
                  encoding->ids.begin())) {
    std::fprintf(stderr, "the start's ids differ from the whole text's\n");
    std::abort();
  }
}

}  // namespace orvane::cortex::service::tokenizer
