/*
 * Assembles the request body from the inside out: parts go into messages, and messages and the
 * output format are moved into the final object. Model settings come from the profile, while the
 * prompt, image and schema come from the caller and are passed on unchecked.
 */
#include "service/providers/volcengine_ark/request.h"

namespace orvane::cortex::service::providers::volcengine_ark {

using http_util::Json;
using provider_config::ProviderConfig;

namespace {

Json text_part(std::string_view text) { return Json{{"type", "input_text"}, {"text", text}}; }

}  // namespace

Json responses_request_body(const ProviderConfig& profile, std::string_view model_id,
                            std::string_view image_url, const Json& schema,
                            std::string_view contract_name, ArkPrompt prompt) {
  // The explicit array keeps `content` a list even with a single part; a bare braced list would
  // leave the choice between array and object to the library.
  Json system = {{"role", "system"}, {"content", Json::array({text_part(prompt.system)})}};
  Json user = {{"role", "user"},
               {"content", Json::array({Json{{"type", "input_image"}, {"image_url", image_url}},
                                        text_part(prompt.user)})}};
  Json format = {{"type", "json_schema"},
                 {"name", contract_name},
                 {"strict", profile.structured_output.strict},
                 {"schema", schema}};
  return Json{{"model", model_id},
              {"input", Json::array({std::move(system), std::move(user)})},
              {"stream", false},
              {"temperature", profile.defaults.temperature},
              {"max_output_tokens", profile.limits.max_output_tokens},
              {"text", Json{{"format", std::move(format)}}}};
}

}  // namespace orvane::cortex::service::providers::volcengine_ark
