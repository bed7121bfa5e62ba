#pragma once

// Byte strings from the environment, the command line and the outside world, read as UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::base {
namespace text {

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes taken
};

// The character at `pos`, or nothing when the bytes there are not well-formed UTF-8
// (overlong forms and surrogates included).
std::optional<DecodedChar> decode_utf8_at(std::string_view bytes, std::size_t pos);

// The one UTF-8 check of the service: true when the bytes are well-formed UTF-8 (no
// overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

// Empty after trimming Unicode white space.
bool is_blank(std::string_view text);

std::string ascii_lowercase(std::string_view text);

// The longest prefix of `text`, at most `limit` bytes, that ends no UTF-8 character part-way
// (a cut steps back over at most three continuation bytes).
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

// Where the character that ends `text[0, end)` starts (0 when `end` is 0): the step back over
// one character, by the same rule.
std::size_t utf8_previous_char_start(std::string_view text, std::size_t end);

// The value of a hexadecimal digit in either case, or -1 for any other byte.
int hex_digit_value(char c);

// `code_point` (at most U+10FFFF) appended in UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Control characters, line and paragraph separators and bytes that are not UTF-8 written as
// \n, \r, \t, \0, \u{..} or \xHH, so no value can end a line or carry terminal sequences.
// Backslashes are kept, which makes escaping twice harmless.
std::string escape_controls(std::string_view bytes);

// The bytes in double quotes, escaped as above and with quotes and backslashes escaped too.
std::string quoted_escaped(std::string_view bytes);

}  // namespace text
}  // namespace orvane::cortex::base
