#pragma once

// A file that must be data someone wrote (a model) is refused when its descriptor lies on a
// kernel interface filesystem (procfs, sysfs, tracefs, ...): see
// orvane/platform/ordinary_filesystem.h for why and which.

#include "base/checked_file.h"
#include "base/expected.h"

namespace orvane::cortex::base {

// Nothing when the descriptor's filesystem stores data; else the refusal
// "not a file of an ordinary filesystem (procfs)", "(sysfs)", "(tracefs)", ...
Expected<void, FileRefusal> require_ordinary_filesystem(int fd);

}  // namespace orvane::cortex::base
