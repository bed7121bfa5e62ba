#pragma once

// The one rule by which a secret is taken out of a text before the text leaves the process or
// reaches a log: every occurrence becomes "[REDACTED]".

#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::ai_runtime {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// The text with every occurrence of every secret replaced by the marker; empty secrets are
// ignored. Longer secrets go first, so a shorter one inside or overlapping a longer one cannot
// cut the longer one apart and leave the rest of it readable. Occurrences are found from left
// to right without overlap.
std::string redact_secrets(std::string_view text, std::vector<std::string_view> secrets);

}  // namespace orvane::cortex::service::ai_runtime
