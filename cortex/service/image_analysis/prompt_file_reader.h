#pragma once

// Strict reading of the prompt profile file's JSON into its records: a key given twice in a
// record, a missing required key, a value of the wrong kind, a byte order mark or anything
// after the value is refused. A record may also be written as an array of its values in
// field order.

#include "base/expected.h"
#include "service/image_analysis/prompt_profiles.h"

#include <string>
#include <string_view>

namespace orvane::cortex::service::image_analysis {

// The records, or a description of the first fault.
base::Expected<PromptFile, std::string> read_prompt_file(std::string_view json_text);

}  // namespace orvane::cortex::service::image_analysis
