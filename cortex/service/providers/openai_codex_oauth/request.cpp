/*
 * Builds the Responses bodies for one image and for a batch, and the headers taken from a token
 * profile. Both body builders assemble the user's parts and hand them to request_body, which adds
 * the system message, the answer's schema and the fixed fields.
 */
#include "service/providers/openai_codex_oauth/request.h"

#include "service/image_analysis/output_contract.h"

namespace orvane::cortex::service::providers::openai_codex_oauth {

using http_util::Json;

namespace {

Json input_text(std::string text) {
  return Json{{"type", "input_text"}, {"text", std::move(text)}};
}

Json input_image(std::string_view url) { return Json{{"type", "input_image"}, {"image_url", url}}; }

Json request_body(std::string_view model, Json user_parts, const Json& schema,
                  std::string_view name, bool strict, const std::string& system) {
  // Json::array keeps a lone part a list; plain braces around one value may be read as the value
  // itself.
  Json system_message = {{"role", "system"}, {"content", Json::array({input_text(system)})}};
  Json user_message = {{"role", "user"}, {"content", std::move(user_parts)}};
  Json format = {{"type", "json_schema"}, {"name", name}, {"strict", strict}, {"schema", schema}};
  // The system prompt travels as the first input message, so "instructions" stays empty. "stream"
  // is fixed to true, so the reader of the reply must be ready for an event stream.
  return Json{{"model", model},
              {"instructions", ""},
              {"store", false},
              {"stream", true},
              {"input", Json::array({std::move(system_message), std::move(user_message)})},
              {"text", Json{{"format", std::move(format)}}}};
}

}  // namespace

// The access token is not among these headers; the sender has to supply it separately.
http_util::HeaderList codex_request_headers(const CodexTokenProfile& profile) {
  return {{"chatgpt-account-id", profile.account_id}, {"OpenAI-Beta", "responses=experimental"}};
}

Json codex_request_body(std::string_view model,
                        const std::optional<provider_config::ModelConfig>& entry,
                        std::string_view image_url, const CodexSchema& schema,
                        const CodexPrompt& prompt) {
  Json parts = Json::array({input_text(prompt.user), input_image(image_url)});
  Json body = request_body(model, std::move(parts), schema.schema, schema.name, schema.strict,
                           prompt.system);
  // Only "deny" is written; with no entry or another value the field is left out.
  if (entry && entry->data_collection == "deny") body["data_collection"] = "deny";
  return body;
}

Json codex_batch_request_body(std::string_view model, std::span<const std::string> image_urls,
                              const Json& schema, bool strict, const CodexPrompt& prompt) {
  Json parts = Json::array({input_text(prompt.user)});
  // Labels count from 0, matching the "index" that read_codex_batch looks for. Two images give
  // five parts: the prompt, then a label and an image for each.
  for (std::size_t index = 0; index < image_urls.size(); ++index) {
    parts.push_back(input_text("Image index " + std::to_string(index) + ":"));
    parts.push_back(input_image(image_urls[index]));
  }
  return request_body(model, std::move(parts), schema, image_analysis::kBatchContractName, strict,
                      prompt.system);
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
