/*
 * Writes a text in a loop that advances by what each write took, retries after a signal and polls
 * when the descriptor is full. Each outcome carries the count of bytes already sent.
 */
#include "base/fd_output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace orvane::cortex::base {
namespace {

// True when `fd` may take bytes again (or has failed, which the next write reports) before
// `deadline`.
bool wait_for_room(int fd, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Rounded up, so 0.4 ms left becomes a 1 ms poll; rounding down would give 0 and end the wait
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd room{fd, POLLOUT, 0};
    const int ready =
        ::poll(&room, 1,
               static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

FdWriteResult write_all(int fd, std::string_view text, std::chrono::milliseconds wait) {
  // Set once, so repeated waits share it. With a wait of zero, the first full descriptor ends the
  // call without polling.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
    if (result > 0) {
      written += static_cast<std::size_t>(result);
      continue;
    }
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for_room(fd, deadline)) continue;
      return {FdWrite::would_block, written};
    }
    return {FdWrite::closed, written};
  }
  return {FdWrite::written, written};
}

}  // namespace orvane::cortex::base
