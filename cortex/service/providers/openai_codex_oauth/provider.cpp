/*
 * Owns the OAuth settings, HTTP client and token cache that the dialect is built on, and answers
 * the capability and the model list itself. list_models first obtains a fresh token profile for
 * the credential, then sends the request and parses the reply, returning at the first step that
 * fails. The factory makes the client before it builds the provider.
 */
#include "service/providers/openai_codex_oauth/provider.h"

#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/reply_fields.h"
#include "service/providers/openai_codex_oauth/request.h"
#include "service/providers/openai_codex_oauth/token_redaction.h"
#include "service/providers/openai_codex_oauth/token_refresh.h"

namespace orvane::cortex::service::providers::openai_codex_oauth {

using provider_config::ProviderConfig;

namespace {

constexpr std::string_view kModelListLabel = "OpenAI Codex OAuth";

}  // namespace

// Members are built in the order the class declares them, so dialect_ must stay declared last: it
// takes the client, settings and cache. this->profile() is needed because the parameter `profile`
// has already been moved from. `client` must not be null, as it is dereferenced here.
OpenAiCodexOAuthProvider::OpenAiCodexOAuthProvider(ProviderConfig profile, CodexOAuthSettings oauth,
                                                   http_util::HttpClientHandle client)
    : TaskProvider(std::move(profile)),
      oauth_(std::move(oauth)),
      client_(std::move(client)),
      dialect_(this->profile(), *client_, oauth_, cache_) {}

orvane::ai::AiCapability OpenAiCodexOAuthProvider::capability() const {
  orvane::ai::AiCapability capability = profile::default_model_capability(profile());
  // The add calls append, so the kinds of the default model's entry are cleared first or they
  // would stay in the list.
  capability.clear_input_kinds();
  capability.add_input_kinds(orvane::ai::AI_INPUT_PREVIEW);
  capability.clear_output_kinds();
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_CAPTION);
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_TAGS);
  capability.set_supports_batch(true);
  capability.set_supports_cancel(true);
  return capability;
}

asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
OpenAiCodexOAuthProvider::list_models(std::optional<std::string_view> credential) {
  const ProviderConfig& config = profile();
  auto fresh = ensure_fresh_token(*client_, oauth_, cache_, credential);
  auto token = co_await std::move(fresh);
  // No token profile exists yet at this point; the later errors go through without_tokens with the
  // profile in hand.
  if (!token.ok()) co_return token.error();
  // The parts are joined as they stand, so a configured endpoint brings its own leading slash.
  // Without one, base_url is followed by "/models?client_version=0.111.0".
  const std::string url = config.base_url + config.models_endpoint.value_or("/models") +
                          "?client_version=" + std::string(kClientVersion);
  // The access token is passed on its own because codex_request_headers does not include it.
  auto send = http_util::list_models_with_retry(*client_, url, codex_request_headers(token.value()),
                                                token.value().access_token, 1);
  auto response = co_await std::move(send);
  if (!response.ok()) co_return without_tokens(response.error(), token.value());
  auto read = http_util::read_json_body(std::move(response.value()));
  auto reply = co_await std::move(read);
  if (!reply.ok()) co_return without_tokens(reply.error(), token.value());
  // A copy, so the defaults below leave the profile's configuration unchanged. A pointer the
  // profile sets wins over its default.
  provider_config::ModelListResponseConfig pointers = config.models_response;
  if (!pointers.data_json_pointer) pointers.data_json_pointer = "/models";
  if (!pointers.id_json_pointer) pointers.id_json_pointer = "/slug";
  if (!pointers.display_name_json_pointer) pointers.display_name_json_pointer = "/display_name";
  auto models = http_util::parse_discovered_models(reply.value().json, pointers, config.provider_id,
                                                   kModelListLabel);
  if (!models.ok()) co_return without_tokens(models.error(), token.value());
  co_return models;
}

base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError>
make_openai_codex_oauth_provider(ProviderConfig profile, CodexOAuthSettings oauth) {
  auto client = http_util::build_http_client();
  if (!client.ok()) return base::unexpected(client.error());
  return image_analysis::ProviderHandle(std::make_shared<OpenAiCodexOAuthProvider>(
      std::move(profile), std::move(oauth), std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
