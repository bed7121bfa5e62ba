#pragma once

#include "service/image_analysis/image_analysis_provider.h"

#include <string_view>

namespace orvane::cortex::service::image_analysis {

// The provider a request names: a blank id selects the map's default; any other id is looked
// up exactly as sent (untrimmed). Null when there is none.
ProviderHandle find_provider(const ProviderMap& map, std::string_view provider_id);

}  // namespace orvane::cortex::service::image_analysis
