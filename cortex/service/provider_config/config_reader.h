#pragma once

// The typed read of one profile document. Every record may be written as an object (keys
// visited in byte order, unknown keys skipped, required keys checked after the last key in
// field order) or as an array of its values in field order. The reader checks JSON kinds and
// integer ranges only; allowed words, ranges and forms are validation's business.

#include "base/expected.h"
#include "service/provider_config/json_document.h"
#include "service/provider_config/provider_config.h"

#include <string>

namespace orvane::cortex::service::provider_config {

// The profile, or the text of the first failure. No side effects.
base::Expected<ProviderConfig, std::string> read_provider_config(const Json& document);

}  // namespace orvane::cortex::service::provider_config
