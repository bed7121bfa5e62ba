/*
 * Picks the model for an Ark call and builds the JSON body of its request. The body holds one
 * system and one user message, the answer's schema, and the temperature and token limit from the
 * profile.
 */
#include "service/providers/volcengine_ark/ark_request.h"

#include "base/unicode_text.h"

namespace orvane::cortex::service::providers::volcengine_ark {

namespace {

Json text_part(std::string_view text) { return Json{{"type", "input_text"}, {"text", text}}; }

}  // namespace

ProviderResult<ArkModel> resolve_ark_model(const ProviderConfig& profile,
                                           std::string_view model_id) {
  const bool use_default = text::is_blank(model_id);
  const std::string_view wanted = use_default ? std::string_view(profile.defaults.model) : model_id;
  for (const auto& entry : profile.models) {
    if (entry.slug == wanted) return ArkModel{entry.slug, entry.clone()};
  }
  // A default model needs no catalogue entry: it is returned by name with an empty entry, so
  // callers must allow for that. A model the caller named must match a slug exactly or it is
  // refused as unknown.
  if (use_default) return ArkModel{profile.defaults.model, std::nullopt};
  return ProviderError::unknown_model();
}

Json responses_request_body(const ProviderConfig& profile, std::string_view model_id,
                            std::string_view image_url, const Json& schema,
                            std::string_view contract_name, ArkPrompt prompt) {
  Json system = {{"role", "system"}, {"content", Json::array({text_part(prompt.system)})}};
  Json user = {{"role", "user"},
               {"content", Json::array({Json{{"type", "input_image"}, {"image_url", image_url}},
                                        text_part(prompt.user)})}};
  Json format = {{"type", "json_schema"},
                 {"name", contract_name},
                 {"strict", profile.structured_output.strict},
                 {"schema", schema}};
  // Streaming is off, so the answer comes as one JSON document, which is the form the dialect's
  // reply functions take.
  return Json{{"model", model_id},
              {"input", Json::array({std::move(system), std::move(user)})},
              {"stream", false},
              {"temperature", profile.defaults.temperature},
              {"max_output_tokens", profile.limits.max_output_tokens},
              {"text", Json{{"format", std::move(format)}}}};
}

}  // namespace orvane::cortex::service::providers::volcengine_ark
