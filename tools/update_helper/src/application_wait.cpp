/*
 * Reduces the outcome of a wait on a process to yes or no.
 */
#include "application_wait.h"

#include <sys/types.h>

#include <cstdint>

#include "orvane/platform/process_wait.h"

namespace orvane::update_helper {

bool WaitForApplicationExit(qint64 pid, std::chrono::milliseconds timeout) {
  // Calls such as kill give zero and negative ids a meaning of their own, as process groups.
  if (pid <= 0) {
    return false;
  }
  const auto id = static_cast<pid_t>(static_cast<std::uint32_t>(pid));
  return platform::wait_for_process_exit(id, timeout) == platform::ProcessWait::exited;
}

}  // namespace orvane::update_helper
