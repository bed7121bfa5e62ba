#pragma once

// The chat-compatible dialect of the shared task flow, for "openai_chat_compatible" and
// "openrouter_chat": a bearer token, Chat Completions bodies with the image as a data URL and
// one function tool carrying the contract, the POST that explains an unset function name, the
// answer from message content or tool-call arguments, the output-ceiling check, one repair for
// every task, quoting the rejected answer, and the model list whose new models later calls may
// name.

#include "service/providers/task/dialect.h"

#include <string_view>

namespace orvane::cortex::service::providers::openai_chat_compatible {

inline constexpr std::string_view kLogTarget =
    "orvane_cortex::service::providers::openai_chat_compatible";

class ChatDialect final : public task::Dialect {
 public:
  ChatDialect(const provider_config::ProviderConfig& profile, http_util::HttpClient& client);

  asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
  list_models(std::optional<std::string_view> credential) const override;

  http_util::Json encode(const task::SingleRequest& request,
                         const std::optional<task::SingleRepair>& repair) const override;
  http_util::Json encode_batch(const task::BatchRequest& request,
                               const std::optional<task::BatchRepair>& repair) const override;
  asio::awaitable<image_analysis::ProviderResult<task::SentReply>> send(
      const task::CallAuth& auth, const std::string& model, const http_util::Json& body,
      runtime::BlockingPool* pool) const override;
  std::string content_excerpt(const http_util::Json& reply) const override;
  std::optional<image_analysis::ProviderError> output_ceiling(
      const http_util::Json& reply) const override;
  image_analysis::ProviderResult<http_util::Json> answer(
      const http_util::Json& reply, std::string_view contract_name) const override;

 private:
  mutable task::DiscoveredModels discovered_models_{"discovered_models"};
};

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
