/*
 * Turns JSON escapes into the bytes they write while recording, for each byte, the offset where
 * its spelling began, so a match in the decoded bytes can be mapped back to the original text.
 * Decoding runs once from left to right and is lenient: what is not a complete known escape is
 * kept byte by byte. A separate backward search finds an escape that a cut has split.
 */
#include "service/ai_runtime/json_spelling.h"

#include "base/unicode_text.h"

#include <cstdint>

namespace orvane::cortex::service::ai_runtime {

namespace {

// The code unit of "\uXXXX" at `pos`, if that is what stands there.
std::optional<std::uint32_t> unicode_escape_at(std::string_view text, std::size_t pos) {
  // The length test comes first, so a position at or past the end is a plain no; the search for a
  // low surrogate relies on this.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = base::text::hex_digit_value(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<std::uint32_t>(digit);
  }
  return unit;
}

// The byte a one-letter escape writes, or 0 when the letter names none.
char simple_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

}  // namespace

JsonSpelling JsonSpelling::verbatim(std::string_view text) {
  JsonSpelling view;
  view.verbatim_ = text;
  return view;
}

std::optional<JsonSpelling> JsonSpelling::decoded(std::string_view text) {
  // Offsets are stored in 32 bits, so a longer text could not be mapped back.
  if (text.find('\\') == std::string_view::npos || text.size() >= UINT32_MAX) return std::nullopt;
  JsonSpelling view;
  view.decoded_ = true;
  view.source_size_ = text.size();
  view.storage_.reserve(text.size());
  view.begins_.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    if (const auto unit = unicode_escape_at(text, pos)) {
      std::uint32_t code_point = *unit;
      length = 6;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto low = unicode_escape_at(text, pos + 6);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
          length = 12;
        }
      }
      base::text::append_utf8(view.storage_, code_point);
    } else if (text[pos] == '\\' && pos + 1 < text.size() && simple_escape(text[pos + 1])) {
      view.storage_.push_back(simple_escape(text[pos + 1]));
      length = 2;
    } else {
      // A backslash that starts no known escape lands here too and stands for itself; the byte
      // after it is read on its own next.
      view.storage_.push_back(text[pos]);
    }
    // Every byte just written came from the spelling at `pos`.
    view.begins_.resize(view.storage_.size(), static_cast<std::uint32_t>(pos));
    pos += length;
  }
  return view;
}

std::optional<std::size_t> open_escape_before(std::string_view text, std::size_t cut) {
  // The longest unfinished escape is five bytes, a backslash, "u" and three digits, so looking
  // further back is pointless. `cut` must not exceed the text's size.
  const std::size_t earliest = cut >= 5 ? cut - 5 : 0;
  for (std::size_t pos = cut; pos > earliest;) {
    --pos;
    if (text[pos] != '\\') continue;
    // Escaped itself when an odd number of backslashes stands before it.
    std::size_t before = 0;
    while (before < pos && text[pos - 1 - before] == '\\') ++before;
    // In two backslashes before the cut the second is escaped by the first, so that escape is
    // complete; with three, the last one is open.
    if (before % 2 == 1) return std::nullopt;
    const std::string_view rest = text.substr(pos + 1, cut - pos - 1);
    if (rest.empty()) return pos;
    if (rest.front() != 'u' || rest.size() > 4) return std::nullopt;
    for (char c : rest.substr(1))
      if (base::text::hex_digit_value(c) < 0) return std::nullopt;
    return pos;
  }
  return std::nullopt;
}

}  // namespace orvane::cortex::service::ai_runtime
