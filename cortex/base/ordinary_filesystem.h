#pragma once

// Kernel interface filesystems (procfs, sysfs, tracefs, debugfs and the like) show files
// that fstat calls regular and of size 0, yet a read may block for good (a tracefs per-CPU
// trace_pipe_raw) or produce what the kernel makes up at that moment. A file that must be
// data someone wrote (a model) is refused when its descriptor lies on one of them.

#include "base/checked_file.h"
#include "base/expected.h"

namespace orvane::cortex::base {

// Nothing when the descriptor's filesystem stores data; else the refusal
// "not a file of an ordinary filesystem (procfs)", "(sysfs)", "(tracefs)", ...
Expected<void, FileRefusal> require_ordinary_filesystem(int fd);

}  // namespace orvane::cortex::base
