#include "service/image_analysis/startup_mock.h"

namespace orvane::cortex::service::image_analysis {

// Alone in its file, so that a test build's own definition takes its place at link time.
MockProviderSettings startup_mock_settings() { return MockProviderSettings{}; }

}  // namespace orvane::cortex::service::image_analysis
