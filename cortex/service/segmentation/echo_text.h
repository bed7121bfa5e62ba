#pragma once

// Texts that arrive with a request (session ids, directories, device texts, request ids) are
// shown back in error texts and log lines cut as every service cuts them.

#include "base/echo_text.h"

namespace orvane::cortex::service::segmentation {

using base::text::echo_text;
using base::text::kEchoLimit;

}  // namespace orvane::cortex::service::segmentation
