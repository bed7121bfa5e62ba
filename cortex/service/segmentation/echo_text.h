#pragma once

// Texts that arrive with a request (session ids, directories, device texts, request ids) are
// shown back in error texts and log lines; a request may be 64 MiB, so what is shown is cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::cortex::service::segmentation {

inline constexpr std::size_t kEchoLimit = 256;

// `text` unchanged up to kEchoLimit bytes; a longer one keeps its first kEchoLimit bytes or
// fewer (never half a UTF-8 character) followed by "… (cut, {n} bytes)", {n} its whole length.
std::string echo_text(std::string_view text);

}  // namespace orvane::cortex::service::segmentation
