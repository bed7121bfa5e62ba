#include "base/echo_text.h"

#include "base/unicode_text.h"

namespace orvane::cortex::base {
namespace text {

namespace {

std::string cut_mark(std::size_t length) {
  return "\u2026 (cut, " + std::to_string(length) + " bytes)";
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, utf8_prefix_length(text, limit))) + cut_mark(text.size());
}

std::string escaped_cut(std::string_view text, std::size_t limit) {
  std::string shown;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8_at(text, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    const std::string written = escape_controls(text.substr(pos, length));
    if (shown.size() + written.size() > limit) return shown + cut_mark(text.size());
    shown += written;
    pos += length;
  }
  return shown;
}

}  // namespace text
}  // namespace orvane::cortex::base
