#pragma once

// The one rule by which a secret is taken out of a text before the text leaves the process or
// reaches a log: every occurrence becomes "[REDACTED]".

#include <cstddef>
#include <span>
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

// A secret's leading part this long or longer, left at the end of a text that was cut, is
// masked: fewer bytes say too little of a secret to be worth hiding, and hiding them would
// eat ordinary words.
inline constexpr std::size_t kMaskedSecretStartBytes = 8;

// What a text cut after `head` shows: `head` with its end masked by the marker when that end
// is the leading part (kMaskedSecretStartBytes or more, but not all) of a secret; the longest
// such part wins. True when it masked.
bool mask_secret_start_at_end(std::string& head, std::span<const std::string_view> secrets);

// The same for a text that was cut before it came here: the part before every cut mark "..."
// and at the very end is masked as above.
std::string mask_cut_secrets(std::string_view text, std::span<const std::string_view> secrets);

}  // namespace orvane::cortex::service::ai_runtime
