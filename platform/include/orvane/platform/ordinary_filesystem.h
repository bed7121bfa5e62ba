#pragma once

#include <optional>
#include <string_view>

namespace orvane::platform {

// Kernel interface filesystems (procfs, sysfs, tracefs, debugfs and the like) show files that
// fstat calls regular and of size 0, yet a read may wait for good (/proc/kmsg, a tracefs
// trace_pipe), consume what it reads (/proc/kmsg again) or produce what the kernel makes up at
// that moment. A file that must be data someone wrote is refused when its descriptor lies on
// one of them.

// The name of the kernel interface filesystem the file behind `fd` lies on ("procfs",
// "sysfs", "tracefs", ...), an empty name when it lies on one that stores data, and nothing
// when fstatfs fails (errno tells why).
std::optional<std::string_view> pseudo_filesystem_of(int fd);

}  // namespace orvane::platform
