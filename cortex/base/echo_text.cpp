/*
 * Shortens long text for error messages and log lines and marks the cut with the original length.
 * The mark comes on top of the limit: 300 letters cut at 256 give 256 letters plus the mark.
 */
#include "base/echo_text.h"

#include "base/unicode_text.h"

#include <utility>

namespace orvane::cortex::base {
namespace text {

namespace {

std::string cut_mark(std::size_t length) {
  return "\u2026 (cut, " + std::to_string(length) + " bytes)";
}

// The escaped form of `text` up to `limit` bytes, and whether all of it fit.
std::pair<std::string, bool> escaped_prefix(std::string_view text, std::size_t limit) {
  std::string shown;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8_at(text, pos);
    // A byte that does not decode is taken alone, so the loop still moves forward.
    const std::size_t length = decoded ? decoded->length : 1;
    const std::string written = escape_controls(text.substr(pos, length));
    // Units go in whole: with a limit of 5 and 3 bytes shown, a 4-byte unit is left out.
    if (shown.size() + written.size() > limit) return {std::move(shown), false};
    shown += written;
    pos += length;
  }
  return {std::move(shown), true};
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, utf8_prefix_length(text, limit))) + cut_mark(text.size());
}

std::string escaped_cut(std::string_view text, std::size_t limit) {
  auto [shown, whole] = escaped_prefix(text, limit);
  return whole ? std::move(shown) : shown + cut_mark(text.size());
}

std::string escaped_head(std::string_view head, std::size_t limit, std::size_t whole_length) {
  return escaped_prefix(head, limit).first + cut_mark(whole_length);
}

}  // namespace text
}  // namespace orvane::cortex::base
