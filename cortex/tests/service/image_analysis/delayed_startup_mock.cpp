// The start-up mock of the test build orvane_cortex_delaymock: every task waits a minute
// before the canned answer, long enough for a test to cancel it while it waits.

#include "service/image_analysis/startup_mock.h"

#include <chrono>

namespace orvane::cortex::service::image_analysis {

MockProviderSettings startup_mock_settings() {
  MockProviderSettings settings;
  settings.behavior = MockBehavior::delayed(std::chrono::minutes(1));
  return settings;
}

}  // namespace orvane::cortex::service::image_analysis
