/*
 * Reads and raises the process's limit on open descriptors, and divides a limit between
 * connections and files by arithmetic alone. The dividing functions use just the number passed in,
 * so a later change of the process's limit does not reach them.
 */
#include "server/open_files.h"

#include "logging/logging.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace orvane::cortex::server {
namespace {

constexpr std::string_view kLogTarget = "orvane_cortex::server";

// The kernel's per-process ceiling for descriptors (fs.nr_open), which an unlimited hard limit
// stands for; 1,048,576, the kernel's default, when it cannot be read.
rlim_t per_process_ceiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (file >> value && value > 0) return static_cast<rlim_t>(value);
  return 1048576;
}

}  // namespace

std::size_t connection_reserve(std::size_t limit) {
  // The cap of half is applied last and wins over the floor of 64: a limit of 1,024 reserves 128,
  // 256 reserves 64, and 100 reserves 50.
  return std::min(std::max<std::size_t>(limit / 8, 64), limit / 2);
}

std::size_t connection_bound(std::size_t limit) { return limit - connection_reserve(limit); }

std::size_t raise_open_files_limit() {
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) return 1024;
  const rlim_t wanted = limits.rlim_max == RLIM_INFINITY ? per_process_ceiling() : limits.rlim_max;
  if (limits.rlim_cur != RLIM_INFINITY && limits.rlim_cur < wanted) {
    rlimit raised{wanted, limits.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      logging::info(kLogTarget, fmt::format("raised the open files limit from {} to {}",
                                            limits.rlim_cur, wanted));
      // Keeps the returned value true to the new limit; after a failed raise the old one is
      // returned.
      limits.rlim_cur = wanted;
    } else {
      logging::warn(kLogTarget, fmt::format("could not raise the open files limit from {}: {}",
                                            limits.rlim_cur, std::strerror(errno)));
    }
  }
  if (limits.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(per_process_ceiling());
  return static_cast<std::size_t>(limits.rlim_cur);
}

}  // namespace orvane::cortex::server
