#pragma once

// UTF-8 helpers for text that has already been validated.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::cortex::service::tokenizer {
namespace utf8 {

// Byte length of the sequence introduced by `lead` (valid UTF-8 assumed).
inline std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Decodes the character starting at byte `pos`; `length` receives its byte length.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& length);

void append(std::string& out, char32_t cp);

bool is_ascii(std::string_view text);

// Calls fn(cp, byte_offset, byte_length) for every character of valid UTF-8 text.
template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t cp = decode(text, pos, length);
    fn(cp, pos, length);
    pos += length;
  }
}

}  // namespace utf8
}  // namespace orvane::cortex::service::tokenizer
