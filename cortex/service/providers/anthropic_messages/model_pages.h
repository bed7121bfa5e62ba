#pragma once

// Paging through a Messages endpoint's model list: the page URL with its cursor, and where the
// next page starts.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/excerpts.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::anthropic_messages {

inline constexpr std::size_t kMaxModelPages = 50;

// "<base>?limit=100", then "&after_id=" and the cursor percent-encoded, so a model id holding
// "&", "=" or white space cannot change the query.
std::string model_page_url(std::string_view base, const std::optional<std::string>& cursor);

// While the page says "has_more" is true: its "last_id" when that is a string, else the last
// model gathered so far; nothing when the paging ends.
std::optional<std::string> next_cursor(const http_util::Json& page,
                                       std::span<const image_analysis::DiscoveredModel> gathered);

}  // namespace orvane::cortex::service::providers::anthropic_messages
