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

// Puts SIGCHLD back to its default handling. A process may be started with it ignored (the
// parent's choice is inherited across exec), and then the kernel reaps its children itself:
// their exit codes are lost and waiting for one fails. A program that reads a child's exit
// code calls this before it starts the child. False when the system refused.
bool restore_default_child_signal();

}  // namespace orvane::platform
