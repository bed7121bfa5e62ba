/*
 * Carries one task request from its gates to a reply ready for reading. gate_call yields the model
 * and authorization that exchange sends with; exchange then builds a TaskReply in a job on a pool
 * chosen with the reply's size. logged_content later reuses the excerpt stored in that reply.
 */
#include "service/providers/task/task_call.h"

#include "service/providers/http_util/reply_jobs.h"

#include <memory>

namespace orvane::cortex::service::providers::task {

image_analysis::ProviderResult<GatedCall> gate_call(const Dialect& dialect,
                                                    std::string_view model_id,
                                                    std::optional<std::string_view> credential) {
  // The model is settled first, so a refused one returns before the credential is looked at.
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
    // Compares addresses, not contents: the stored excerpt fits only the reply's own JSON, and any
    // other document needs a fresh one. The parameter must stay a reference, or the match would
    // never hold.
    return &shown == &reply.json ? reply.content : dialect.content_excerpt(shown);
  });
}

asio::awaitable<image_analysis::ProviderResult<TaskReply>> exchange(const Dialect& dialect,
                                                                    const GatedCall& call,
                                                                    const http_util::Json& body,
                                                                    runtime::BlockingPool* pool) {
  // The dialect, call and body are held by reference across the awaits, so the caller must keep
  // them alive until this finishes.
  auto sending = dialect.send(call.auth, call.model.slug, body, pool);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return sent.error();
  // Read now because the reply is moved into the job below, before the pool is chosen.
  const std::size_t body_bytes = sent.value().reply.body_bytes;
  auto job = [&dialect, sent = std::make_shared<SentReply>(std::move(sent.value())),
              model = call.model.slug]() -> image_analysis::ProviderResult<TaskReply> {
    TaskReply reply;
    reply.body_bytes = sent->reply.body_bytes;
    reply.stamp = dialect.stamp(sent->reply, model);
    // Must come before the next line, which moves the JSON out from under it.
    reply.content = dialect.content_excerpt(sent->reply.json);
    reply.json = std::move(sent->reply.json);
    reply.secrets = std::move(sent->secrets);
    // What the request carried (its bearer token, say) is as secret as what the send resolved.
    for (auto& secret : sent->reply.secrets) reply.secrets.push_back(std::move(secret));
    return reply;
  };
  auto reading = http_util::read_reply_on(http_util::pool_for(pool, body_bytes), std::move(job));
  co_return co_await std::move(reading);
}

}  // namespace orvane::cortex::service::providers::task
