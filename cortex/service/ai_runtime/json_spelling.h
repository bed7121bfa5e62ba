#pragma once

// A text read as the bytes its JSON escapes spell: "\/", "\"", "\\", "\b", "\f", "\n", "\r",
// "\t" and "\uXXXX" (a surrogate pair as one character) each stand for the UTF-8 bytes they
// write, every other byte for itself. A secret echoed inside a JSON string may be written in
// any of these spellings; matching against this view finds it whatever spelling was used, and
// each byte of the view knows the span of the original text it came from.

#include <cstddef>
#include <cstdint>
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
  // be the text itself) or is 4 GiB or longer.
  static std::optional<JsonSpelling> decoded(std::string_view text);

  // Read from the storage on every call: a view kept across a move would point at the old one.
  std::string_view bytes() const { return decoded_ ? std::string_view(storage_) : verbatim_; }
  std::size_t size() const { return bytes().size(); }
  char byte(std::size_t index) const { return bytes()[index]; }
  // The span of the original text that byte `index` came from.
  std::size_t source_begin(std::size_t index) const { return decoded_ ? begins_[index] : index; }
  std::size_t source_end(std::size_t index) const {
    if (!decoded_) return index + 1;
    // The bytes one escape writes (four at most) share its start; the next start ends it.
    std::size_t next = index + 1;
    while (next < begins_.size() && begins_[next] == begins_[index]) ++next;
    return next < begins_.size() ? begins_[next] : source_size_;
  }

 private:
  bool decoded_ = false;
  std::string_view verbatim_;  // the text itself, for a verbatim view
  std::string storage_;        // the bytes read, for a decoded one
  // Where each byte's spelling starts, for a decoded view. Four bytes a byte: the texts
  // read here are bounded far below 4 GiB.
  std::vector<std::uint32_t> begins_;
  std::size_t source_size_ = 0;
};

// Where an escape that `cut` interrupts starts: a backslash that begins an escape, followed up
// to the cut by nothing, or by "u" and fewer than four hex digits. Nothing otherwise.
std::optional<std::size_t> open_escape_before(std::string_view text, std::size_t cut);

}  // namespace orvane::cortex::service::ai_runtime
