#pragma once

// A text read as the bytes its JSON escapes spell: "\/", "\"", "\\", "\b", "\f", "\n", "\r",
// "\t" and "\uXXXX" (a surrogate pair as one character) each stand for the UTF-8 bytes they
// write, every other byte for itself. A secret echoed inside a JSON string may be written in
// any of these spellings; matching against this view finds it whatever spelling was used, and
// each byte of the view knows the span of the original text it came from.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::ai_runtime {

class JsonSpelling {
 public:
  // The text as it is: every byte its own span.
  static JsonSpelling verbatim(std::string_view text);
  // The text with its escapes read; nothing when the text holds no backslash (the view would
  // be the text itself).
  static std::optional<JsonSpelling> decoded(std::string_view text);

  std::string_view bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  char byte(std::size_t index) const { return bytes_[index]; }
  // The span of the original text that byte `index` came from.
  std::size_t source_begin(std::size_t index) const {
    return begins_.empty() ? index : begins_[index];
  }
  std::size_t source_end(std::size_t index) const {
    return ends_.empty() ? index + 1 : ends_[index];
  }

 private:
  std::string storage_;
  std::string_view bytes_;
  std::vector<std::size_t> begins_;  // empty for a verbatim view
  std::vector<std::size_t> ends_;
};

// Where an escape that `cut` interrupts starts: a backslash that begins an escape, followed up
// to the cut by nothing, or by "u" and fewer than four hex digits. Nothing otherwise.
std::optional<std::size_t> open_escape_before(std::string_view text, std::size_t cut);

}  // namespace orvane::cortex::service::ai_runtime
