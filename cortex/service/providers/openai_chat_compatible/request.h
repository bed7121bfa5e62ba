#pragma once

// The request side of the chat-compatible driver: which model serves, whether structured
// output can be had, the bearer token, the Chat Completions body (system and user messages, the
// image as a data URL, one function tool carrying the output contract) and the POST itself with
// the call's credential and headers.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/image_analysis/output_contract.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/exchange.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/task/dialect.h"
#include "service/providers/task/model_choice.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::providers::openai_chat_compatible {

// The bearer token for "bearer" (the credential itself), none for "none"; this driver sends
// no other credential form.
inline image_analysis::ProviderResult<std::optional<std::string_view>> auth_headers(
    std::string_view auth_type, std::optional<std::string_view> credential) {
  return task::bearer_auth(auth_type, credential);
}

// "require_parameters" and "data_collection" for routers that take them; possibly empty.
http_util::Json openrouter_extras(bool provider_require_parameters,
                                  const std::optional<provider_config::ModelConfig>& entry);

// The tool members: one strict function carrying the schema, and the model told to call it.
void chat_structured_output(const provider_config::ProviderConfig& profile, http_util::Json& body,
                            std::string_view contract_name, const http_util::Json& schema);

// The message asking for a corrected answer, with an example of the contract that was sent.
std::string repair_text(const task::SingleRepair& repair, std::string_view contract_name,
                        const image_analysis::SchemaOptions& contract);

struct ChatPrompt {
  std::string system;
  std::string user;
};

http_util::Json chat_request_body(const provider_config::ProviderConfig& profile,
                                  const task::ResolvedModel& model, std::string_view image_url,
                                  const http_util::Json& schema, std::string_view contract_name,
                                  const ChatPrompt& prompt,
                                  const std::optional<task::SingleRepair>& repair,
                                  const image_analysis::SchemaOptions& contract);

// Every image of the batch in one user message after its index label; with a repair, the
// previous answer and the failed items follow.
http_util::Json chat_batch_request_body(const provider_config::ProviderConfig& profile,
                                        const task::ResolvedModel& model,
                                        std::span<const std::string> image_urls,
                                        const http_util::Json& schema, const ChatPrompt& prompt,
                                        const std::optional<task::BatchRepair>& repair);

// The body with its messages given: model, messages, stream, temperature, tools, routing.
http_util::Json chat_body_with_messages(const provider_config::ProviderConfig& profile,
                                        const task::ResolvedModel& model, http_util::Json messages,
                                        const http_util::Json& schema,
                                        std::string_view contract_name);

// POST to base_url + endpoint with one retry, carrying the call's credential and headers as
// `auth` gives them; an error naming an unset function name is explained for the model.
asio::awaitable<image_analysis::ProviderResult<http_util::HttpResponse>> chat_request(
    const provider_config::ProviderConfig& profile, http_util::HttpClient& client,
    const std::string& slug, const http_util::Json& body, const task::CallAuth& auth);

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
