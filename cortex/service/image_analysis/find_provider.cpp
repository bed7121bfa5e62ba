/*
 * Turns a request's provider id into a shared handle with a single map lookup; an unregistered
 * default yields null like any other unknown id.
 */
#include "service/image_analysis/find_provider.h"

#include "base/unicode_text.h"

#include <string>

namespace orvane::cortex::service::image_analysis {

ProviderHandle find_provider(const ProviderMap& map, std::string_view provider_id) {
  const std::string key(
      base::text::is_blank(provider_id) ? std::string_view(map.default_provider_id) : provider_id);
  auto found = map.providers.find(key);
  return found == map.providers.end() ? nullptr : found->second;
}

}  // namespace orvane::cortex::service::image_analysis
