#pragma once

// The process's open-files limit and the share of it that client connections may take. The
// desktop's usual soft limit (1,024) is far below what the hard limit allows, and a process that
// runs out of descriptors can neither accept a connection nor open a model: the soft limit is
// raised to the hard one at start, and connections are held below it with a reserve for the
// files and models the service opens.

#include <cstddef>

namespace orvane::cortex::server {

// Descriptors kept from client connections: an eighth of the limit, at least 64, at most half.
std::size_t connection_reserve(std::size_t limit);

// The lowest descriptor number a client connection may not have under `limit`: connections get
// the numbers below it, so at least connection_reserve(limit) numbers stay free for files.
std::size_t connection_bound(std::size_t limit);

// Raises the soft open-files limit to the hard one (to the system's per-process ceiling when
// the hard limit is unlimited), logging the change, and returns the soft limit in effect.
std::size_t raise_open_files_limit();

}  // namespace orvane::cortex::server
