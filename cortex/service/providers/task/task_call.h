#pragma once

// The steps of one task call around its requests, the same for every dialect: the gates
// before any request (the model that serves and its structured-output gate, then the
// credential's form), and one request exchanged and its reply read and stamped.

#include "service/providers/task/call_secret.h"
#include "service/providers/task/dialect.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::providers::task {

struct GatedCall {
  ResolvedModel model;
  CallAuth auth;
};

// UnknownModel, the structured-output gate's refusal or the credential's, in that order.
// Throws LockPoisoned for a poisoned list of discovered models.
image_analysis::ProviderResult<GatedCall> gate_call(const Dialect& dialect,
                                                    std::string_view model_id,
                                                    std::optional<std::string_view> credential);

struct TaskReply {
  http_util::Json json;
  ReplyStamp stamp;
  std::string content;               // the dialect's excerpt of the answer, unredacted
  std::vector<std::string> secrets;  // what the send resolved, see SentReply
  std::size_t body_bytes = 0;        // see ProviderReply
};

// The reply's excerpt as a log may show it: the one the exchange made, or, when the reply holds
// one of the call's secrets, the excerpt of a cleaned copy.
std::string logged_content(const Dialect& dialect, const TaskReply& reply,
                           const CallSecret& secret);

// One request sent and its reply read: parsed, stamped and excerpted on `pool` when there is
// one, as its cost follows its size.
asio::awaitable<image_analysis::ProviderResult<TaskReply>> exchange(const Dialect& dialect,
                                                                    const GatedCall& call,
                                                                    const http_util::Json& body,
                                                                    runtime::BlockingPool* pool);

}  // namespace orvane::cortex::service::providers::task
