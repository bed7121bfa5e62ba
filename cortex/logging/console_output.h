#pragma once

// The console output: standard output behind a line queue of its own (line_queue.h), so an
// emitter never waits for it. While standard output does not take lines (a pipe nobody reads,
// a stopped terminal) they are dropped and counted, and once the queue has drained one line
// says how many. A non-blocking standard output is waited on for room, briefly: a line it
// still has no room for then is dropped like one that finds the queue full.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "logging/line_queue.h"

namespace orvane::cortex::logging {

inline constexpr std::size_t kConsoleQueueByteCapacity = 8 * 1024 * 1024;
// How long the writer waits for room in a full non-blocking standard output before it drops
// the line it holds.
inline constexpr std::chrono::milliseconds kConsoleRoomWait{100};

// "orvane_cortex: {n} console lines dropped while standard output was full\n".
std::string dropped_console_lines_notice(std::uint64_t count);

// The console's queue, writing to `fd` (standard output in the program): at most 128000 lines
// and 8 MiB wait. Throws std::system_error when its writer thread cannot start.
std::unique_ptr<LineQueue> start_console_queue(int fd);

}  // namespace orvane::cortex::logging
