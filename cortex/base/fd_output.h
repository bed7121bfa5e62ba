#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace orvane::cortex::base {

enum class FdWrite {
  written,      // all of the text
  would_block,  // a non-blocking descriptor had no room within the wait
  closed,       // the descriptor is closed or broken: a line or report has nowhere else to go
};

struct FdWriteResult {
  FdWrite outcome;
  std::size_t written;  // bytes of the text that went out, also when not all did
};

// Writes all of `text` to the file descriptor, retrying short writes. A non-blocking descriptor
// that is full (a pipe nobody reads just now) is waited on for room, `wait` at most in all,
// without spinning; the rest of the text is then left unwritten.
FdWriteResult write_all(int fd, std::string_view text, std::chrono::milliseconds wait = {});

}  // namespace orvane::cortex::base
