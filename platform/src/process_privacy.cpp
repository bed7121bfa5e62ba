#include "orvane/platform/process_privacy.h"

#include <sys/prctl.h>

namespace orvane::platform {

bool make_process_private() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace orvane::platform
