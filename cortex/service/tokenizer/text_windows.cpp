/*
 * Computes prefix lengths at which a long text may be cut, from two doubling counters: one over
 * all bytes, one over bytes that are not white space.
 */
#include "service/tokenizer/text_windows.h"

#include "base/unicode_text.h"

#include "service/tokenizer/unicode.h"
#include "service/tokenizer/utf8.h"

#include <algorithm>

namespace orvane::cortex::service::tokenizer {

std::vector<std::size_t> window_cuts(std::string_view text) {
  std::vector<std::size_t> cuts;
  for (std::size_t size = kFirstWindowBytes; size < text.size(); size *= 2) {
    cuts.push_back(base::text::utf8_prefix_length(text, size));
  }
  std::size_t visible = 0;
  std::size_t next = kFirstWindowBytes;
  utf8::for_each_char(text, [&](char32_t cp, std::size_t pos, std::size_t length) {
    if (unicode::is_whitespace(cp)) return;
    visible += length;
    if (visible < next) return;
    // With 20000 spaces before 30000 ASCII letters, this adds 36384 to the cuts 16384 and 32768.
    if (pos + length < text.size()) cuts.push_back(pos + length);
    while (next <= visible) next *= 2;
  });
  // Text without white space gives both counters the same cuts.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

}  // namespace orvane::cortex::service::tokenizer
