#pragma once

#include <string_view>

namespace orvane::cortex::base {

// Writes all of `text` to the file descriptor, retrying short writes; gives up silently when
// the descriptor is closed or broken (a log line or report has nowhere else to go).
void write_all(int fd, std::string_view text);

}  // namespace orvane::cortex::base
