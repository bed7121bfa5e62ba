/*
 * Decodes, checks, trims, cuts and escapes byte strings as UTF-8. Trimming and escaping share one
 * decoder, which reports a malformed position as nothing; both then treat that single byte as a
 * unit and go on, so bad input never stops them. The validity check applies the same rules
 * directly to the bytes, without building code points. Cutting looks only at continuation bits and
 * so works on malformed text too.
 */
#include "base/unicode_text.h"

#include <cstdio>

namespace orvane::cortex::base {
namespace text {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string hex(unsigned value, const char* format) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

// `pos` must lie inside `bytes`, since the lead byte is read without a bounds check. The lead
// gives the length and the smallest code point that needs that length.
std::optional<DecodedChar> decode_utf8_at(std::string_view bytes, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = at(pos);
  if (lead < 0x80) return DecodedChar{lead, 1};
  std::size_t length;
  char32_t code;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > bytes.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(at(pos + i))) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, then gives 0x82, then
    // 0x20AC.
    code = (code << 6) | (at(pos + i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return DecodedChar{code, length};
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // The bounds test is part of this check, so the reads of p[i + 1] below come only after it has
  // passed.
  auto continuation = [&](std::size_t at) { return at < n && (p[at] & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // Leads C0 and C1 could only start overlong forms, so the range begins at C2 and no further
      // test is needed here.
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      if (lead == 0xE0 && p[i + 1] < 0xA0) return false;   // overlong
      if (lead == 0xED && p[i + 1] >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      if (lead == 0xF0 && p[i + 1] < 0x90) return false;   // overlong
      if (lead == 0xF4 && p[i + 1] >= 0x90) return false;  // past U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_utf8_at(text, begin);
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
    begin += decoded->length;
  }
  // The scan runs forward because characters are decoded from their lead byte. In "  a b  "
  // `begin` is 2 and `end` moves to 3 and then 5, which keeps the inner space.
  std::size_t end = begin;  // one past the last character that is not white space
  for (std::size_t pos = begin; pos < text.size();) {
    auto decoded = decode_utf8_at(text, pos);
    // A malformed byte counts as text one byte long, so trimming keeps it.
    std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) end = pos + length;
    pos += length;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::string ascii_lowercase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    // Bytes outside A to Z stay as they are, so multi-byte characters survive and the locale plays
    // no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

namespace {

std::string escape(std::string_view bytes, bool quoted) {
  std::string out;
  out.reserve(bytes.size() + 2);
  if (quoted) out += '"';
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto decoded = decode_utf8_at(bytes, pos);
    if (!decoded) {
      // The cast stops sign extension: a byte FF prints as \xFF and not with eight digits.
      out += hex(static_cast<unsigned char>(bytes[pos]), "\\x%02X");
      ++pos;
      continue;
    }
    char32_t c = decoded->code_point;
    if (c == U'\0') {
      out += "\\0";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (quoted && (c == U'\\' || c == U'"')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (is_control(c) || c == 0x2028 || c == 0x2029) {
      out += hex(static_cast<unsigned>(c), "\\u{%x}");
    } else {
      out.append(bytes.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::string escape_controls(std::string_view bytes) { return escape(bytes, false); }

std::string quoted_escaped(std::string_view bytes) { return escape(bytes, true); }

// For "a€" (61 E2 82 AC) and a limit of 3, the cut steps from 3 over AC and 82 to 1, and only "a"
// is kept.
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t kept = limit;
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U;
  };
  // text[kept] is the first byte left out; if it continues a character, the cut is inside one.
  // Three steps are enough for any valid character, and the bound keeps a long run of stray
  // continuation bytes from pulling the cut far back.
  for (int step = 0; step < 3 && kept > 0 && continuation(kept); ++step) --kept;
  return kept;
}

std::size_t utf8_previous_char_start(std::string_view text, std::size_t end) {
  // With `end` - 1 as the limit, the test starts at the last byte before `end`: for "a€" and 4 the
  // result is 1.
  return end == 0 ? 0 : utf8_prefix_length(text, end - 1);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing is checked here: a surrogate would be written as three bytes that decode_utf8_at
// refuses. 0x20AC takes the third branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace text
}  // namespace orvane::cortex::base
