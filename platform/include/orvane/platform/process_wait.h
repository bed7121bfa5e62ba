#pragma once

#include <sys/types.h>

#include <chrono>

namespace orvane::platform {

enum class ProcessWait {
  exited,     // the process ended (or no longer existed) within the time
  timed_out,  // it was still running when the time ran out
  failed,     // it could not be waited on: no usable id, or the system refused
};

// Waits until the process `pid` ends, at most `timeout`. Any process may be waited on, not
// only a child, and nothing is reaped. A process that is already gone counts as exited; an id
// of 0 or below fails.
ProcessWait wait_for_process_exit(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace orvane::platform
