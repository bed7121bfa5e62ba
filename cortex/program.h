#pragma once

// The whole program behind main: the server thread, on which everything runs, and the error
// report and exit code made from its result. The shipped program and its test builds differ
// only in the hooks their mains pass.

#include "startup_hooks.h"

namespace orvane::cortex {

// The exit code: 0 once the server has ended, 1 after a start-up error, reported on standard
// error.
int run_program(int argc, char** argv, const StartupHooks& hooks);

}  // namespace orvane::cortex
