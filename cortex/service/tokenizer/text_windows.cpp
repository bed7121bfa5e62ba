#include "service/tokenizer/text_windows.h"

#include "service/tokenizer/unicode.h"
#include "service/tokenizer/utf8.h"

#include <algorithm>

namespace orvane::cortex::service::tokenizer {
namespace {

// The largest character boundary at or before `bytes`.
std::size_t character_boundary(std::string_view text, std::size_t bytes) {
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0U) == 0x80U) --bytes;
  return bytes;
}

}  // namespace

std::vector<std::size_t> window_cuts(std::string_view text) {
  std::vector<std::size_t> cuts;
  for (std::size_t size = kFirstWindowBytes; size < text.size(); size *= 2) {
    cuts.push_back(character_boundary(text, size));
  }
  std::size_t visible = 0;
  std::size_t next = kFirstWindowBytes;
  utf8::for_each_char(text, [&](char32_t cp, std::size_t pos, std::size_t length) {
    if (unicode::is_whitespace(cp)) return;
    visible += length;
    if (visible < next) return;
    if (pos + length < text.size()) cuts.push_back(pos + length);
    while (next <= visible) next *= 2;
  });
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

}  // namespace orvane::cortex::service::tokenizer
