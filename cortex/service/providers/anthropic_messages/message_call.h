#pragma once

// One Messages call's steps that every operation shares: what is decided before any request
// (model, structured-output gate, credential form, checked headers) and one request sent and
// its reply read.

#include "service/providers/anthropic_messages/request.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/task/answer_reading.h"
#include "service/providers/task/model_choice.h"
#include "service/providers/task/task_reply.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::anthropic_messages {

struct Prepared {
  task::ResolvedModel model;
  AuthParts auth;
  http_util::HeaderList headers;
};

// The credential's form and the headers; Upstream when a header value or the token holds a
// control character.
ProviderResult<AuthParts> prepare_auth(const ProviderConfig& profile,
                                       std::optional<std::string_view> credential,
                                       http_util::HeaderList& headers);

ProviderResult<Prepared> prepare(const ProviderConfig& profile, task::DiscoveredModels& discovered,
                                 std::string_view model_id,
                                 std::optional<std::string_view> credential);

// A successful reply with what every operation takes from it; its content is
// provider_content.
using ReadReply = task::TaskReply;

// POST to the Messages URL with one retry, the body read as JSON.
asio::awaitable<ProviderResult<ReadReply>> exchange(const ProviderConfig& profile,
                                                    http_util::HttpClient& client,
                                                    const Prepared& prepared, const Json& body);

}  // namespace orvane::cortex::service::providers::anthropic_messages
