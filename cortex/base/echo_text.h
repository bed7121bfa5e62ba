#pragma once

// Texts that arrive with a request (ids, directories, device texts) are shown back in error
// texts and log lines; a request may be 64 MiB, so what is shown is cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::cortex::base {
namespace text {

inline constexpr std::size_t kEchoLimit = 256;

// `text` unchanged up to `limit` bytes; a longer one keeps its first `limit` bytes or fewer
// (never half a UTF-8 character) followed by "… (cut, {n} bytes)", {n} its whole length.
std::string cut_text(std::string_view text, std::size_t limit);

// `text` cut at kEchoLimit bytes.
inline std::string echo_text(std::string_view text) { return cut_text(text, kEchoLimit); }

}  // namespace text
}  // namespace orvane::cortex::base
