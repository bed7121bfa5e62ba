#pragma once

#include "orvane/testing/forked_child.h"

namespace orvane::cortex::testing {

using orvane::testing::in_child;

}  // namespace orvane::cortex::testing
