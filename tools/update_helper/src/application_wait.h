#pragma once

#include <QtGlobal>

#include <chrono>

namespace orvane::update_helper {

// How long the application may take to close.
inline constexpr std::chrono::milliseconds kApplicationCloseTimeout{120000};

// True when the application with process id `pid` ended within `timeout`, or was gone already.
// Only an id above 0 can succeed; its low 32 bits name the process.
bool WaitForApplicationExit(qint64 pid, std::chrono::milliseconds timeout = kApplicationCloseTimeout);

}  // namespace orvane::update_helper
