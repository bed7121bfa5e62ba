#pragma once

// The settings of the mock provider that start-up registers as the default provider. The
// program's own definition is the plain mock; a test build of the program links another in
// its place (a mock that takes its time, so that a call can be cancelled while it waits).

#include "service/image_analysis/mock_provider.h"

namespace orvane::cortex::service::image_analysis {

MockProviderSettings startup_mock_settings();

}  // namespace orvane::cortex::service::image_analysis
