#include "orvane/platform/process_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace orvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Reads what `fd` holds now, keeping what fits under the bound. False once the pipe has no
// writer left, or cannot be read any more.
bool drain(int fd, std::string& kept, std::size_t max_kept) {
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got > 0) {
      const std::size_t room = max_kept > kept.size() ? max_kept - kept.size() : 0;
      kept.append(chunk.data(), std::min(room, static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

}  // namespace

ProcessWait wait_for_process_exit(pid_t pid, std::chrono::milliseconds timeout, int output, std::string& kept,
                                  std::size_t max_kept) {
  if (pid <= 0) {
    return ProcessWait::failed;
  }
  // A process descriptor stays bound to this process even if its id is reused meanwhile.
  const int fd = open_pidfd(pid);
  if (fd < 0) {
    return errno == ESRCH ? ProcessWait::exited : ProcessWait::failed;
  }
  const auto deadline = Clock::now() + timeout;
  ProcessWait result = ProcessWait::failed;
  // A negative descriptor is skipped by poll: so is the pipe once it has no writer left.
  std::array<pollfd, 2> entries{pollfd{fd, POLLIN, 0}, pollfd{output, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(entries.data(), entries.size(), poll_timeout(deadline));
    if (ready > 0 && entries[1].revents != 0 && !drain(output, kept, max_kept)) {
      entries[1].fd = -1;
    }
    if (ready > 0 && entries[0].revents != 0) {
      if (entries[1].fd >= 0) drain(output, kept, max_kept);
      result = ProcessWait::exited;
      break;
    }
    if (ready == 0) {
      result = ProcessWait::timed_out;
      break;
    }
    if (ready < 0 && errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return result;
}

ProcessWait wait_for_process_exit(pid_t pid, std::chrono::milliseconds timeout) {
  std::string nothing;
  return wait_for_process_exit(pid, timeout, -1, nothing, 0);
}

}  // namespace orvane::platform
