/*
 * Builds the outgoing half of a Messages call. anthropic_auth lets auth_headers choose how the
 * credential travels, passes the resulting extra header to anthropic_request_headers, and checks
 * the assembled headers and token before handing them on. The single and batch body builders each
 * assemble a content array and give it to messages_body, which adds the settings common to both. A
 * repair attempt is the same request with one more text block at the end of that array.
 */
#include "service/providers/anthropic_messages/request.h"

#include "service/providers/http_util/header_values.h"
#include "service/providers/task/batch_answer.h"
#include "service/providers/task/model_choice.h"

namespace orvane::cortex::service::providers::anthropic_messages {

using http_util::Json;
using provider_config::ProviderConfig;
using task::BatchItemFailure;

namespace {

constexpr std::string_view kApiVersion = "2023-06-01";
constexpr std::string_view kToolDescription =
    "Return the Orvane image-analysis result as a JSON object matching input_schema.";
constexpr std::string_view kBatchToolDescription =
    "Return Orvane batch image-analysis results as JSON matching input_schema.";

Json text_block(std::string text) { return Json{{"text", std::move(text)}, {"type", "text"}}; }

Json image_block(const task::UploadImage& image) {
  return Json{
      {"source",
       Json{{"data", image.data_base64}, {"media_type", image.media_type}, {"type", "base64"}}},
      {"type", "image"}};
}

// Everything travels in one user message; a repair adds no assistant turn. The tool name is used
// both in "tool_choice" and in the only "tools" entry, and the two must match for the forced call
// to refer to a defined tool.
Json messages_body(const ProviderConfig& profile, std::string_view model, Json content,
                   const Json& schema, std::string_view tool_name, std::string_view description,
                   const std::string& system) {
  return Json{
      {"max_tokens", profile.limits.max_output_tokens},
      {"messages", Json::array({Json{{"content", std::move(content)}, {"role", "user"}}})},
      {"model", model},
      {"stream", false},
      {"system", system},
      {"temperature", profile.defaults.temperature},
      {"tool_choice", Json{{"name", tool_name}, {"type", "tool"}}},
      {"tools", Json::array({Json{
                    {"description", description}, {"input_schema", schema}, {"name", tool_name}}})},
  };
}

}  // namespace

// The bearer token in the result is a view, so the text behind it must outlive the AuthParts,
// while the "x-api-key" value is copied into its header.
image_analysis::ProviderResult<AuthParts> auth_headers(std::string_view auth_type,
                                                       std::optional<std::string_view> credential) {
  if (auth_type == "api_key_header") {
    if (!credential)
      return image_analysis::ProviderError::upstream(
          "api_key_header provider called without a credential");
    // The token stays empty here, so the key is sent in this header and not a second time as a
    // bearer token.
    return AuthParts{std::nullopt, Header{"x-api-key", std::string(*credential)}};
  }
  // Every other auth type, an unknown one included, is left to the shared bearer_auth to accept or
  // refuse.
  auto token = task::bearer_auth(auth_type, credential);
  if (!token.ok()) return token.error();
  return AuthParts{token.value(), std::nullopt};
}

http_util::HeaderList anthropic_request_headers(const ProviderConfig& profile,
                                                const std::optional<Header>& extra_header) {
  http_util::HeaderList headers;
  headers.emplace_back("anthropic-version", kApiVersion);
  auto attribution = http_util::attribution_headers(profile);
  headers.insert(headers.end(), attribution.begin(), attribution.end());
  if (extra_header) headers.push_back(*extra_header);
  return headers;
}

image_analysis::ProviderResult<task::CallAuth> anthropic_auth(
    const ProviderConfig& profile, std::optional<std::string_view> credential) {
  auto auth = auth_headers(profile.auth.type, credential);
  if (!auth.ok()) return auth.error();
  // The original credential is passed along beside the form it takes, whether that is a header or
  // a token.
  task::CallAuth call{anthropic_request_headers(profile, auth.value().extra_header),
                      auth.value().bearer_token, credential};
  // This runs on the finished list, so an "x-api-key" value is checked together with the
  // attribution headers, and the bearer token is checked separately from them.
  if (auto refused = http_util::refuse_control_characters(call.headers, call.bearer_token))
    return *refused;
  return call;
}

std::string request_url(const ProviderConfig& profile) {
  return profile.base_url + profile.endpoint;
}

// The error text is quoted to the model so that it can see what was wrong. The shape is a fixed
// literal and not derived from the schema argument, so a change to the fields of the single-image
// contract has to be made here as well.
std::string single_repair_text(const image_analysis::ProviderError& previous) {
  return "Your previous tool input did not match the required schema: " + previous.text() +
         "\n\nCall the tool again with exactly this shape:\n{\n  \"description\": \"non-empty "
         "string\",\n  \"rating\": 1,\n  \"rating_reason\": \"string\"\n}\n\nThe tool input must "
         "be a flat object. Do not nest fields under \"understanding\" or a rating object.";
}

std::string batch_repair_text(std::span<const BatchItemFailure> failures) {
  return task::batch_repair_text(failures, "tool input", "Call the tool again");
}

Json anthropic_request_body(const ProviderConfig& profile, std::string_view model,
                            const task::UploadImage& image, const Json& schema,
                            std::string_view tool_name, const image_analysis::BuiltPrompt& prompt,
                            const std::optional<image_analysis::ProviderError>& previous) {
  // The image comes before the prompt. A first attempt has two content blocks and a repair has
  // three.
  Json content = Json::array({image_block(image), text_block(prompt.user)});
  if (previous) content.push_back(text_block(single_repair_text(*previous)));
  return messages_body(profile, model, std::move(content), schema, tool_name, kToolDescription,
                       prompt.system);
}

Json anthropic_batch_request_body(const ProviderConfig& profile, std::string_view model,
                                  std::span<const task::UploadImage> images, const Json& schema,
                                  const image_analysis::BuiltPrompt& prompt,
                                  std::span<const BatchItemFailure> failures) {
  // Unlike the single-image body, the prompt leads here and the images follow it.
  Json content = Json::array({text_block(prompt.user)});
  for (std::size_t index = 0; index < images.size(); ++index) {
    // The label is the zero-based position in this call's span, so numbering restarts at 0 for any
    // smaller set of images. Two images give five blocks: prompt, label 0, image, label 1, image;
    // failures add a sixth.
    content.push_back(text_block("Image index " + std::to_string(index) + ":"));
    content.push_back(image_block(images[index]));
  }
  if (!failures.empty()) content.push_back(text_block(batch_repair_text(failures)));
  return messages_body(profile, model, std::move(content), schema, kBatchToolName,
                       kBatchToolDescription, prompt.system);
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
