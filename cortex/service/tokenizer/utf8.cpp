/*
 * Converts between UTF-8 bytes and code points, picking the sequence length from the lead byte
 * alone, so callers must pass valid text and a position that holds a lead byte.
 */
#include "service/tokenizer/utf8.h"

#include "base/unicode_text.h"

#include <cstring>

namespace orvane::cortex::service::tokenizer {
namespace utf8 {

char32_t decode(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  // For 0xC3 0xA9 this gives (0x03 << 6) | 0x29 = 0xE9 with a length of 2.
  if (lead < 0xE0) {
    length = 2;
    return (char32_t(lead & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return (char32_t(lead & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  length = 4;
  return (char32_t(lead & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

void append(std::string& out, char32_t cp) { base::text::append_utf8(out, cp); }

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace utf8
}  // namespace orvane::cortex::service::tokenizer
