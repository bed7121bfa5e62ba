/*
 * Builds Chat Completions bodies for one image or a batch and posts them. The two request builders
 * lay out the messages, then hand them to chat_body_with_messages, which adds the model, the
 * sampling settings, the function tool and any routing members. A repair does not change the first
 * messages: the rejected answer and a correction are appended as further turns, so the model still
 * sees the same images and task. chat_request then sends the finished body and adds detail to one
 * kind of upstream error.
 */
#include "service/providers/openai_chat_compatible/request.h"

#include "base/unicode_text.h"
#include "service/providers/task/batch_answer.h"

namespace orvane::cortex::service::providers::openai_chat_compatible {

using http_util::Json;
using provider_config::ModelConfig;
using provider_config::ProviderConfig;
using task::ResolvedModel;

namespace {

constexpr std::string_view kToolDescription =
    "Return the Orvane image-analysis result using this exact JSON schema.";

// One member per line, in the order given (not sorted).
std::string example_object(
    const std::vector<std::pair<std::string_view, std::string_view>>& members) {
  // Without this, an empty list would give braces around a blank line.
  if (members.empty()) return "{}";
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    text += "\n  \"";
    text += members[i].first;
    text += "\": ";
    // Values are inserted unquoted and unescaped, so callers pass ready JSON text, such as a
    // string with its quotes included.
    text += members[i].second;
    if (i + 1 < members.size()) text += ',';
  }
  return text + "\n}";
}

}  // namespace

// A missing entry, or a data_collection other than "deny", adds nothing. An empty result tells the
// caller to leave the "provider" member out.
Json openrouter_extras(bool provider_require_parameters, const std::optional<ModelConfig>& entry) {
  Json extras = Json::object();
  if (provider_require_parameters) extras["require_parameters"] = true;
  if (entry && entry->data_collection == "deny") extras["data_collection"] = "deny";
  return extras;
}

void chat_structured_output(const ProviderConfig& profile, Json& body,
                            std::string_view contract_name, const Json& schema) {
  Json function = {{"description", kToolDescription},
                   {"name", contract_name},
                   {"parameters", schema},
                   {"strict", profile.structured_output.strict}};
  body["tools"] = Json::array({Json{{"function", std::move(function)}, {"type", "function"}}});
  // The forced choice must carry the same name as the function above, or it would point to a tool
  // that is not offered.
  body["tool_choice"] = Json{{"function", Json{{"name", contract_name}}}, {"type", "function"}};
  // The reply side reads the arguments of one call, so parallel calls would leave answers unread.
  body["parallel_tool_calls"] = false;
}

std::string repair_text(const task::SingleRepair& repair, std::string_view contract_name,
                        const image_analysis::SchemaOptions& contract) {
  // The example shows the members of the contract that was sent, and nothing it forbids.
  std::vector<std::pair<std::string_view, std::string_view>> members;
  if (contract.understanding) members.emplace_back("description", "\"non-empty string\"");
  if (contract.rating) members.emplace_back("rating", "1");
  // The reason is shown only together with a rating. A contract with understanding and rating but
  // no reason gives an example with "description" and "rating" alone.
  if (contract.rating && contract.rating_reason)
    members.emplace_back("rating_reason", "\"string\"");
  std::string text = "The previous response did not match the required schema: ";
  text += repair.rejection.text();
  text += "\n\nUsing the same image and task context, respond again with a JSON object matching `";
  text += contract_name;
  text += "` exactly:\n";
  text += example_object(members);
  text +=
      "\n\nDo not include prose or markdown. Do not add extra fields. For "
      "`orvane_image_analysis_flat`, the object "
      "must be flat; do not nest fields under \"understanding\" or \"rating\".";
  return text;
}

Json chat_body_with_messages(const ProviderConfig& profile, const ResolvedModel& model,
                             Json messages, const Json& schema, std::string_view contract_name) {
  // With "stream" false the reply comes back as a single JSON body, which is the form the reply
  // functions take.
  Json body = {{"model", model.slug},
               {"messages", std::move(messages)},
               {"stream", false},
               {"temperature", profile.defaults.temperature}};
  chat_structured_output(profile, body, contract_name, schema);
  Json extras =
      openrouter_extras(profile.structured_output.provider_require_parameters, model.entry);
  if (!extras.empty()) body["provider"] = std::move(extras);
  return body;
}

// `contract` serves the repair example alone; the schema the model must follow comes from
// `schema`. Without a repair there are two messages, system and user; with one there are four.
Json chat_request_body(const ProviderConfig& profile, const ResolvedModel& model,
                       std::string_view image_url, const Json& schema,
                       std::string_view contract_name, const ChatPrompt& prompt,
                       const std::optional<task::SingleRepair>& repair,
                       const image_analysis::SchemaOptions& contract) {
  Json user_content =
      Json::array({Json{{"type", "text"}, {"text", prompt.user}},
                   Json{{"type", "image_url"}, {"image_url", Json{{"url", image_url}}}}});
  Json messages = Json::array({Json{{"role", "system"}, {"content", prompt.system}},
                               Json{{"role", "user"}, {"content", std::move(user_content)}}});
  if (repair) {
    // The previous answer goes back under the assistant role, so the correction that follows reads
    // as a reply to it.
    messages.push_back(Json{{"role", "assistant"}, {"content", repair->previous_content}});
    messages.push_back(
        Json{{"role", "user"}, {"content", repair_text(*repair, contract_name, contract)}});
  }
  return chat_body_with_messages(profile, model, std::move(messages), schema, contract_name);
}

Json chat_batch_request_body(const ProviderConfig& profile, const ResolvedModel& model,
                             std::span<const std::string> image_urls, const Json& schema,
                             const ChatPrompt& prompt,
                             const std::optional<task::BatchRepair>& repair) {
  Json user_content = Json::array({Json{{"type", "text"}, {"text", prompt.user}}});
  // Each label comes right before its image, which ties the index to the picture. Labels count
  // from 0: two images give five parts, namely the prompt, "Image index 0:", the first image,
  // "Image index 1:" and the second image.
  for (std::size_t index = 0; index < image_urls.size(); ++index) {
    user_content.push_back(
        Json{{"type", "text"}, {"text", "Image index " + std::to_string(index) + ":"}});
    user_content.push_back(
        Json{{"type", "image_url"}, {"image_url", Json{{"url", image_urls[index]}}}});
  }
  Json messages = Json::array({Json{{"role", "system"}, {"content", prompt.system}},
                               Json{{"role", "user"}, {"content", std::move(user_content)}}});
  if (repair) {
    messages.push_back(Json{{"role", "assistant"}, {"content", repair->previous_content}});
    messages.push_back(Json{{"role", "user"},
                            {"content", task::batch_repair_text(repair->failures, "response",
                                                                "Call the same schema again")}});
  }
  // The contract name is fixed for batches, so `schema` must be the batch schema.
  return chat_body_with_messages(profile, model, std::move(messages), schema,
                                 image_analysis::kBatchContractName);
}

// The parameters are references held across the wait, so the caller must keep them alive until the
// coroutine finishes.
asio::awaitable<image_analysis::ProviderResult<http_util::HttpResponse>> chat_request(
    const ProviderConfig& profile, http_util::HttpClient& client, const std::string& slug,
    const Json& body, const task::CallAuth& auth) {
  auto send = http_util::send_with_retry(client, profile.base_url + profile.endpoint, auth.headers,
                                         auth.bearer_token, body, 1);
  auto sent = co_await std::move(send);
  // Successes and errors of other kinds pass through untouched; only upstream messages are
  // searched.
  if (sent.ok() || sent.error().kind() != image_analysis::ProviderError::Kind::Upstream)
    co_return std::move(sent);
  const std::string& message = sent.error().message();
  // The lower-case copy is for matching only; the returned error keeps the original wording.
  const std::string lowered = base::text::ascii_lowercase(message);
  // Both spellings are needed: in the second, a backtick stands between "name" and the space, so
  // the first search does not find it.
  if (lowered.find("name is not set") != std::string::npos ||
      lowered.find("`name` is not set") != std::string::npos) {
    co_return image_analysis::ProviderError::upstream(
        message +
        "; OpenAI-compatible structured output request included function/tool name for model " +
        slug);
  }
  co_return std::move(sent);
}

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
