#pragma once

// Start-up of the service on its server thread: logging, then the configuration, then the
// assembly of the shared objects and the server.

#include <optional>
#include <span>
#include <string>

#include "base/startup_error.h"
#include "config/config.h"
#include "startup_hooks.h"

namespace orvane::cortex {

// The whole body of the server thread. `args` are the command-line arguments without the
// program name. Configuration errors (the help request included) come back unchanged and
// are not logged.
std::optional<base::StartupError> run_server_thread(std::span<const std::string> args,
                                                    const StartupHooks& hooks);

// Builds the service from a validated configuration and the hooks and runs it; returns only
// when start-up fails or the server ends.
std::optional<base::StartupError> run_service(config::ServiceConfig config,
                                              const StartupHooks& hooks);

}  // namespace orvane::cortex
