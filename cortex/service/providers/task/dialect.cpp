/*
 * Supplies the steps of a model call that a driver inherits unless its dialect overrides them. The
 * authorize step settles headers and token, send posts the encoded body with them and reads the
 * reply as JSON, and stamp and read_batch then work on that parsed reply. Failures travel as
 * returned ProviderError values, so a failed step ends its chain without running the next.
 */
#include "service/providers/task/dialect.h"

#include "service/providers/http_util/reply_fields.h"
#include "service/providers/profile/profile_provider.h"

namespace orvane::cortex::service::providers::task {

using http_util::Json;

orvane::ai::AiCapability Dialect::capability() const {
  return profile::default_model_capability(profile_);
}

asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
Dialect::list_models(std::optional<std::string_view>) const {
  co_return image_analysis::ProviderError::upstream(
      std::string(image_analysis::kModelDiscoveryUnsupported));
}

void Dialect::credential_registered(std::string_view) const {}

void Dialect::credential_revoked(std::string_view) const {}

image_analysis::ProviderResult<CallAuth> Dialect::authorize(
    std::optional<std::string_view> credential) const {
  // The type "none" is a success that holds no token, so only a refusal leaves here as an error;
  // the credential is still passed on beside the token. Both are views, so the credential's
  // storage must outlive the CallAuth.
  auto token = bearer_auth(profile_.auth.type, credential);
  if (!token.ok()) return token.error();
  return CallAuth{http_util::attribution_headers(profile_), token.value(), credential};
}

Json Dialect::encode_batch(const BatchRequest&, const std::optional<BatchRepair>&) const {
  return Json();
}

asio::awaitable<image_analysis::ProviderResult<SentReply>> read_sent_reply(
    asio::awaitable<image_analysis::ProviderResult<http_util::HttpResponse>> sending,
    runtime::BlockingPool* pool) {
  auto response = co_await std::move(sending);
  if (!response.ok()) co_return response.error();
  auto reading = http_util::read_json_body(std::move(response.value()), pool);
  auto reply = co_await std::move(reading);
  if (!reply.ok()) co_return reply.error();
  // The secrets start out empty; a send that resolves tokens of its own has to add them to this
  // result.
  co_return SentReply{std::move(reply.value()), {}};
}

asio::awaitable<image_analysis::ProviderResult<SentReply>> Dialect::send(
    const CallAuth& auth, const std::string&, const Json& body, runtime::BlockingPool* pool) const {
  // The two parts are joined as they stand, so a slash between them must come from the profile.
  auto sending = http_util::send_with_retry(client_, profile_.base_url + profile_.endpoint,
                                            auth.headers, auth.bearer_token, body, 1);
  auto reading = read_sent_reply(std::move(sending), pool);
  co_return co_await std::move(reading);
}

ReplyStamp Dialect::stamp(const http_util::ProviderReply& reply, const std::string& model) const {
  // With the trait off, an empty header name is passed, which leaves the JSON pointer into the
  // body as the profile's only source for the id.
  const auto& header = traits_.request_id_from_header ? profile_.response.provider_request_id_header
                                                      : std::optional<std::string>();
  return {model,
          http_util::provider_request_id(reply.headers, reply.json, header,
                                         profile_.response.provider_request_id_json_pointer,
                                         reply.secrets),
          reply_usage(profile_, reply.json)};
}

std::optional<image_analysis::ProviderError> Dialect::output_ceiling(const Json&) const {
  return std::nullopt;
}

image_analysis::ProviderResult<image_analysis::ImageAnalysis> Dialect::read_analysis(
    const Json& answer, const ReplyStamp& stamp, AnalysisParts parts) const {
  return parse_flat_analysis(answer, stamp, parts);
}

BatchParse Dialect::read_batch(const Json& reply, const ReplyStamp& stamp, std::uint64_t count,
                               std::span<const std::uint64_t> pending, AnalysisParts parts,
                               const std::string& content) const {
  auto found = answer(reply, image_analysis::kBatchContractName);
  // Only indexes still pending fail: with 1 and 3 pending out of a count of 4, a missing answer
  // reports 1 and 3 and leaves the others alone.
  if (!found.ok()) return {{}, pending_failures(pending, found.error(), content)};
  return sort_batch_answer(found.value(), stamp, count, pending, parts);
}

}  // namespace orvane::cortex::service::providers::task
