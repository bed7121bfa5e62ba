#include "service/providers/task/task_call.h"

namespace orvane::cortex::service::providers::task {

image_analysis::ProviderResult<GatedCall> gate_call(const Dialect& dialect,
                                                    std::string_view model_id,
                                                    std::optional<std::string_view> credential) {
  auto model = gated_model(dialect.profile(), dialect.discovered(), model_id);
  if (!model.ok()) return model.error();
  auto auth = dialect.authorize(credential);
  if (!auth.ok()) return auth.error();
  return GatedCall{std::move(model.value()), std::move(auth.value())};
}

std::string logged_content(const Dialect& dialect, const TaskReply& reply,
                           const CallSecret& secret) {
  // The excerpt of a reply costs what writing the whole reply does: made once when it can be.
  return secret.reply_excerpt(reply.json, [&](const http_util::Json& shown) {
    return &shown == &reply.json ? reply.content : dialect.content_excerpt(shown);
  });
}

asio::awaitable<image_analysis::ProviderResult<TaskReply>> exchange(const Dialect& dialect,
                                                                    const GatedCall& call,
                                                                    const http_util::Json& body) {
  auto sending = dialect.send(call.auth, call.model.slug, body);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return sent.error();
  TaskReply reply;
  reply.stamp = dialect.stamp(sent.value().reply, call.model.slug);
  reply.content = dialect.content_excerpt(sent.value().reply.json);
  reply.json = std::move(sent.value().reply.json);
  reply.secrets = std::move(sent.value().secrets);
  // What the request carried (its bearer token, say) is as secret as what the send resolved.
  for (auto& secret : sent.value().reply.secrets) reply.secrets.push_back(std::move(secret));
  co_return reply;
}

}  // namespace orvane::cortex::service::providers::task
