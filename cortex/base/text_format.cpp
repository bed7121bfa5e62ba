/*
 * Makes arbitrary bytes fit to show in messages. Quoting first replaces invalid UTF-8 and then
 * walks the result by code point, so escapes are chosen for whole characters and not for single
 * bytes.
 */
#include "base/text_format.h"

#include <utf8.h>

#include <fmt/format.h>
#include <cstdint>
#include <iterator>

namespace orvane::cortex::base {
namespace {

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Decodes the code point starting at `it`; invalid input counts as one non-space unit.
std::uint32_t decode_at(std::string_view::const_iterator& it,
                        std::string_view::const_iterator end) {
  try {
    return utf8::next(it, end);
  } catch (const utf8::exception&) {
    // One byte is stepped over so that the caller's loop moves on even when decoding fails.
    ++it;
    return 0xFFFD;
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(out));
  return out;
}

std::string quote_literal(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  std::string_view view = valid;
  for (auto it = view.begin(); it != view.end();) {
    auto start = it;
    const std::uint32_t cp = decode_at(it, view.end());
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          // The character's own bytes are copied from the source, so nothing is encoded again.
          out.append(start, it);
        }
    }
  }
  out += '"';
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace orvane::cortex::base
