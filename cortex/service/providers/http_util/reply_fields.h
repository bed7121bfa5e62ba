#pragma once

// What the drivers read from a provider's reply besides the model's answer: token usage, the
// provider's request id, the retry delay it asks for and the models it lists.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"
#include "service/providers/http_util/http_client.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::providers::http_util {

// "input_tokens" else "prompt_tokens", "output_tokens" else "completion_tokens", and
// "total_tokens"; a member counts only as an integer that fits 64 signed bits.
image_analysis::ProviderUsage read_usage(const Json* usage);

// A text copied from a provider's reply (a caption, a tag, an id, a model's name) keeps at most
// this many bytes, cut on a character boundary with "..." after: far past any real one, it
// bounds what cleaning and answering it cost whatever a reply holds.
inline constexpr std::size_t kMaxReplyFieldBytes = 64 * 1024;

// A text copied from a provider's reply (a header value, an id, a caption), bounded to
// kMaxReplyFieldBytes, then cleaned of the call's secrets as an error text is: every spelling
// of each taken out, and a start of one left before a "..." or at the end masked.
std::string clean_reply_field(std::string_view text, std::span<const std::string_view> secrets);
std::string clean_reply_field(std::string_view text, std::span<const std::string> secrets);

// The header's first value when it is non-empty visible ASCII, else the string at the JSON
// pointer, else empty; cleaned of `secrets`.
std::string provider_request_id(const HeaderMap& headers, const Json& body,
                                const std::optional<std::string>& header_name,
                                const std::optional<std::string>& json_pointer,
                                std::span<const std::string> secrets = {});

// Whole seconds from the first "retry-after" header, at most 5; nothing for a missing, date
// or otherwise unreadable value.
std::optional<std::uint64_t> retry_after(const HeaderMap& headers);

// The value at an RFC 6901 pointer, or null for a malformed pointer or a missing place.
const Json* resolve_pointer(const Json& document, std::string_view pointer);

// The models of a model-list reply, read where the profile says (by default "/data", "id",
// "display_name" or "name"); ids and names cleaned of `secrets`.
image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>
parse_discovered_models(const Json& body, const provider_config::ModelListResponseConfig& config,
                        std::string_view source_provider_id, std::string_view label,
                        std::span<const std::string> secrets = {});

}  // namespace orvane::cortex::service::providers::http_util
