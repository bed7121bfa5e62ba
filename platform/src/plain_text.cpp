#include "orvane/platform/plain_text.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace orvane::platform {
namespace {

// The code points of `text` in order, each handed to `accept`; false on invalid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included) or when `accept` refuses one.
bool each_code_point(std::string_view text, const std::function<bool(char32_t)>& accept) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || !accept(value)) {
      return false;
    }
    at += length;
  }
  return true;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

struct Range {
  char32_t first;
  char32_t last;
};

// Unicode 15.1's format characters (general category Cf), in order.
constexpr Range kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_format(char32_t c) {
  const auto* after = std::upper_bound(std::begin(kFormatCharacters), std::end(kFormatCharacters), c,
                                       [](char32_t value, const Range& range) { return value < range.first; });
  return after != std::begin(kFormatCharacters) && c <= std::prev(after)->last;
}

// U+2028 and U+2029 break a line as a line feed does.
bool is_separator_of_lines(char32_t c) { return c == 0x2028 || c == 0x2029; }

bool is_plain(char32_t c) { return !is_control(c) && !is_format(c) && !is_separator_of_lines(c); }

// Unicode's White_Space property, beyond the controls and separators among it.
bool is_white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_plain_text(std::string_view text) { return each_code_point(text, is_plain); }

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         each_code_point(name, [](char32_t c) { return c != '/' && is_plain(c) && !is_white_space(c); });
}

}  // namespace orvane::platform
