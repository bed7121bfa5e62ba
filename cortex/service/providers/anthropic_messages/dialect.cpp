/*
 * Plugs the Messages format into the shared task flow. The flow's requests are unpacked into the
 * arguments of the request builders, and replies are handed to the reply readers, so the format
 * itself is kept out of this class. A missing repair marks a first attempt, and a present one
 * carries the rejection into the new body.
 */
#include "service/providers/anthropic_messages/dialect.h"

#include "service/providers/anthropic_messages/reply.h"
#include "service/providers/anthropic_messages/request.h"

namespace orvane::cortex::service::providers::anthropic_messages {

using http_util::Json;
using provider_config::ProviderConfig;
using task::BatchItemFailure;

namespace {

// Describe and score take their first answer; the batch's attempt is told as a flag.
constexpr task::DialectTraits kTraits{
    .log_target = kLogTarget,
    .repairs = {.analyze = true, .batch = true},
    .events = {.batch_first_attempt = "false", .batch_repair_attempt = "true"},
    .analyzes = true,
};

}  // namespace

// The base is constructed before discovered_models_, so its constructor may keep this pointer but
// must not read through it.
AnthropicDialect::AnthropicDialect(const ProviderConfig& profile, http_util::HttpClient& client)
    : Dialect(profile, client, &discovered_models_, kTraits) {}

image_analysis::ProviderResult<task::CallAuth> AnthropicDialect::authorize(
    std::optional<std::string_view> credential) const {
  return anthropic_auth(profile(), credential);
}

// Of the repair, just the rejection reaches the body; without one the builder gets an empty
// optional.
Json AnthropicDialect::encode(const task::SingleRequest& request,
                              const std::optional<task::SingleRepair>& repair) const {
  return anthropic_request_body(
      profile(), request.model.slug, request.image, request.schema, request.contract_name,
      request.prompt,
      repair ? std::optional<image_analysis::ProviderError>(repair->rejection) : std::nullopt);
}

// The span borrows the repair's failures, so the body must be finished before the repair goes
// away. An empty span stands for the first attempt, as in the provider's own batch loop.
Json AnthropicDialect::encode_batch(const task::BatchRequest& request,
                                    const std::optional<task::BatchRepair>& repair) const {
  return anthropic_batch_request_body(profile(), request.model.slug, request.images, request.schema,
                                      request.prompt,
                                      repair ? std::span<const BatchItemFailure>(repair->failures)
                                             : std::span<const BatchItemFailure>());
}

std::string AnthropicDialect::content_excerpt(const Json& reply) const {
  return provider_content(reply);
}

image_analysis::ProviderResult<Json> AnthropicDialect::answer(
    const Json& reply, std::string_view contract_name) const {
  return tool_answer(reply, contract_name);
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
