#include "orvane/platform/process_wait.h"

#include "orvane/platform/file_descriptor.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

ProcessWait wait_for_process_exit(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) {
    return ProcessWait::failed;
  }
  // A process descriptor stays bound to this process even if its id is reused meanwhile.
  const FileDescriptor process(open_pidfd(pid));
  const int fd = process.get();
  if (fd < 0) {
    return errno == ESRCH ? ProcessWait::exited : ProcessWait::failed;
  }
  const auto deadline = Clock::now() + timeout;
  ProcessWait result = ProcessWait::failed;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, poll_timeout(deadline));
    if (ready > 0) {
      result = ProcessWait::exited;
      break;
    }
    if (ready == 0) {
      result = ProcessWait::timed_out;
      break;
    }
    if (errno != EINTR) {
      break;
    }
  }
  return result;
}

bool restore_default_child_signal() {
  // SIG_DFL with no flags also drops SA_NOCLDWAIT, which reaps children just as ignoring does.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  return ::sigaction(SIGCHLD, &default_action, nullptr) == 0;
}

}  // namespace orvane::platform
