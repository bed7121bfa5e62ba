/*
 * Puts together the chat-compatible provider from a profile and an HTTP client, and fetches the
 * server's model list. The provider owns the client and the set of discovered models, and its
 * dialect is built on both, so models merged by list_models are in the same set the dialect was
 * given.
 */
#include "service/providers/openai_chat_compatible/provider.h"

#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/reply_fields.h"
#include "service/providers/openai_chat_compatible/request.h"

namespace orvane::cortex::service::providers::openai_chat_compatible {

using provider_config::ProviderConfig;

namespace {

constexpr std::string_view kDefaultModelsPath = "/models";

}  // namespace

// `dialect_` takes the client and the model set from the members, so both must be declared before
// it in the class, as members are initialised in that order. `this->profile()` reads the stored
// profile; the parameter of the same name has already been moved from.
OpenAiChatCompatibleProvider::OpenAiChatCompatibleProvider(ProviderConfig profile,
                                                           http_util::HttpClientHandle client)
    : TaskProvider(std::move(profile)),
      client_(std::move(client)),
      discovered_models_("discovered_models"),
      dialect_(this->profile(), *client_, discovered_models_) {}

asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
OpenAiChatCompatibleProvider::list_models(std::optional<std::string_view> credential) {
  const ProviderConfig& config = profile();
  // The credential is checked first, so an unusable one returns its error without a request.
  auto token = auth_headers(config.auth.type, credential);
  if (!token.ok()) co_return token.error();
  const std::string url =
      config.base_url + config.models_endpoint.value_or(std::string(kDefaultModelsPath));
  auto send = http_util::list_models_with_retry(
      *client_, url, http_util::attribution_headers(config), token.value(), 1);
  auto response = co_await std::move(send);
  if (!response.ok()) co_return response.error();
  auto read = http_util::read_json_body(std::move(response.value()));
  auto reply = co_await std::move(read);
  if (!reply.ok()) co_return reply.error();
  auto models = http_util::parse_discovered_models(reply.value().json, config.models_response,
                                                   config.provider_id, "OpenAI-compatible");
  if (!models.ok()) co_return models.error();
  // Reached only when the whole list was fetched and parsed, so an error on the way adds no
  // models. It has to come before the result is moved out below.
  task::merge_discovered_models(config, discovered_models_, models.value());
  co_return std::move(models);
}

base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError>
make_openai_chat_compatible_provider(ProviderConfig profile) {
  // The client can fail to build, so it is made before the provider, whose constructor
  // dereferences it.
  auto client = http_util::build_http_client();
  if (!client.ok()) return base::unexpected(client.error());
  return image_analysis::ProviderHandle(std::make_shared<OpenAiChatCompatibleProvider>(
      std::move(profile), std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
