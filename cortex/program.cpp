#include "program.h"

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/fd_output.h"
#include "bootstrap.h"
#include "logging/logging.h"
#include "runtime/quiet_memory_release.h"
#include "server_thread.h"

namespace orvane::cortex {

int run_program(int argc, char** argv, const StartupHooks& hooks) {
  // A reader that goes away (a closed stdout pipe, a dropped connection) must turn into a
  // failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Without this, a load leaves the process near its peak size long after it has ended, or
  // every large block is faulted in afresh while it lasts.
  runtime::set_up_service_heap();
  const runtime::QuietMemoryRelease memory_release;
  auto error = run_on_server_thread([&args, &hooks] { return run_server_thread(args, hooks); });
  logging::flush_log_outputs(logging::kLogFlushBound);
  if (error) {
    base::write_all(STDERR_FILENO, base::format_error_report(*error));
    return 1;
  }
  return 0;
}

}  // namespace orvane::cortex
