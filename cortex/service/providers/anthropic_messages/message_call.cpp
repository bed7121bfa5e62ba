/*
 * Carries a Messages call from the profile to a read reply. prepare settles the model, credential
 * and headers without sending anything, and its result is then passed to exchange, which can be
 * called again with another body.
 */
#include "service/providers/anthropic_messages/message_call.h"

#include "service/providers/anthropic_messages/reply.h"
#include "service/providers/http_util/header_values.h"

namespace orvane::cortex::service::providers::anthropic_messages {

// The headers are written before they are checked, so after a refusal the caller's list is filled
// but must not be sent. The bearer token travels apart from the list and is therefore given to the
// check separately.
ProviderResult<AuthParts> prepare_auth(const ProviderConfig& profile,
                                       std::optional<std::string_view> credential,
                                       http_util::HeaderList& headers) {
  auto auth = auth_headers(profile.auth.type, credential);
  if (!auth.ok()) return auth.error();
  headers = anthropic_request_headers(profile, auth.value().extra_header);
  if (auto refused = http_util::refuse_control_characters(headers, auth.value().bearer_token))
    return *refused;
  return auth;
}

ProviderResult<Prepared> prepare(const ProviderConfig& profile, task::DiscoveredModels& discovered,
                                 std::string_view model_id,
                                 std::optional<std::string_view> credential) {
  // The model comes first, so a refused model is reported even when the credential is bad too.
  auto model = task::gated_model(profile, &discovered, model_id);
  if (!model.ok()) return model.error();
  Prepared prepared{std::move(model.value()), {}, {}};
  auto auth = prepare_auth(profile, credential, prepared.headers);
  if (!auth.ok()) return auth.error();
  prepared.auth = auth.value();
  return prepared;
}

// The arguments are references held across suspension, so the caller must keep them alive until
// the awaited result arrives.
asio::awaitable<ProviderResult<ReadReply>> exchange(const ProviderConfig& profile,
                                                    http_util::HttpClient& client,
                                                    const Prepared& prepared, const Json& body) {
  // An asio awaitable starts when awaited, so nothing is sent until the last line runs.
  auto send = http_util::send_with_retry(client, request_url(profile), prepared.headers,
                                         prepared.auth.bearer_token, body, 1);
  auto read =
      task::read_task_reply(std::move(send), profile, prepared.model.slug, provider_content);
  co_return co_await std::move(read);
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
