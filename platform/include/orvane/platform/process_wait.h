#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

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

// The same wait, which meanwhile reads whatever arrives on `output`, the non-blocking read end
// of a pipe the process writes to, so the writer never stalls on a full pipe. The first
// `max_kept` bytes are appended to `kept`, the rest is read and dropped. What is already in the
// pipe when the process ends is read too; a pipe still held open by a process it left behind is
// not waited for.
ProcessWait wait_for_process_exit(pid_t pid, std::chrono::milliseconds timeout, int output, std::string& kept,
                                  std::size_t max_kept);

}  // namespace orvane::platform
