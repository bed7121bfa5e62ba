/*
 * Builds the address of a model page and works out from a page's body whether and where to go on.
 * The two form a loop: the cursor from one page goes into the next page's URL.
 */
#include "service/providers/anthropic_messages/model_pages.h"

#include "service/provider_config/url_percent_encoding.h"

namespace orvane::cortex::service::providers::anthropic_messages {

std::string model_page_url(std::string_view base, const std::optional<std::string>& cursor) {
  std::string url(base);
  // Added unconditionally, so base must not carry a query of its own. A cursor "a&b" ends the URL
  // in "?limit=100&after_id=a%26b".
  url += "?limit=100";
  if (cursor) {
    url += "&after_id=";
    provider_config::percent_encode(*cursor, provider_config::EncodeSet::Component, url);
  }
  return url;
}

std::optional<std::string> next_cursor(const http_util::Json& page,
                                       std::span<const image_analysis::DiscoveredModel> gathered) {
  if (!page.is_object()) return std::nullopt;
  const auto more = page.find("has_more");
  // A missing flag or one of another kind, such as the string "true", ends the paging without an
  // error.
  if (more == page.end() || !more->is_boolean() || !more->get<bool>()) return std::nullopt;
  const auto last = page.find("last_id");
  if (last != page.end() && last->is_string()) return last->get<std::string>();
  if (gathered.empty()) return std::nullopt;
  return gathered.back().model_id();
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
