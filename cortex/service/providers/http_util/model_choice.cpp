#include "service/providers/http_util/model_choice.h"

#include "base/unicode_text.h"

namespace orvane::cortex::service::providers::http_util {

std::optional<ResolvedModel> catalogue_model(const provider_config::ProviderConfig& profile,
                                             std::string_view model_id) {
  const bool blank = text::is_blank(model_id);
  const std::string_view wanted = blank ? std::string_view(profile.defaults.model) : model_id;
  for (const auto& entry : profile.models) {
    if (entry.slug == wanted) return ResolvedModel{entry.slug, entry.clone()};
  }
  if (blank) return ResolvedModel{profile.defaults.model, std::nullopt};
  return std::nullopt;
}

std::optional<ProviderError> require_structured_output(
    std::string_view mode, const std::optional<provider_config::ModelConfig>& entry) {
  if (mode == "none")
    return ProviderError::upstream(
        "provider config does not request structured output; failing closed");
  if (entry && !entry->supports_structured_output) {
    return ProviderError::upstream(
        "selected model does not support structured output; failing closed");
  }
  return std::nullopt;
}

}  // namespace orvane::cortex::service::providers::http_util
