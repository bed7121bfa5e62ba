#pragma once

// The thread on which the whole service runs: start-up, then the server's accept loop. It has
// a 64 MiB stack and the name "orvane-cortex-server" (the system keeps 15 bytes of it; reports
// use the full name).

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/startup_error.h"

namespace orvane::cortex {

inline constexpr std::string_view kServerThreadName = "orvane-cortex-server";
inline constexpr std::size_t kServerThreadStackBytes = 64 * 1024 * 1024;

using ServerThreadBody = std::function<std::optional<base::StartupError>()>;

// Runs `body` on the server thread and waits for it. Returns its result, "failed to spawn
// orvane_cortex server thread" (cause: the system's error) when the thread cannot start, or
// "orvane_cortex server thread panicked" when an exception escaped `body`; that exception is
// first reported on standard error.
std::optional<base::StartupError> run_on_server_thread(ServerThreadBody body);

// The name as the system keeps it: at most 15 bytes.
std::string os_thread_name(std::string_view name);

// "thread '<name>' panicked at <file>:<line>:" and the failure's text, one line each.
std::string format_panic_report(std::string_view thread_name, std::exception_ptr failure);

}  // namespace orvane::cortex
