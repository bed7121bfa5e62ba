/*
 * Turns a request in flight into a TaskReply in two awaited steps, the response and then its JSON
 * body, and the first error ends the call and is returned unchanged. The profile is held by
 * reference across both waits, so it must outlive them.
 */
#include "service/providers/task/task_reply.h"

#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/reply_fields.h"

namespace orvane::cortex::service::providers::task {

using http_util::HttpResponse;
using http_util::provider_request_id;
using http_util::read_json_body;

asio::awaitable<ProviderResult<TaskReply>> read_task_reply(
    asio::awaitable<ProviderResult<HttpResponse>> sending,
    const provider_config::ProviderConfig& profile, std::string model, ContentExcerpt content) {
  auto response = co_await std::move(sending);
  if (!response.ok()) co_return response.error();
  auto read = read_json_body(std::move(response.value()));
  auto reply = co_await std::move(read);
  if (!reply.ok()) co_return reply.error();
  TaskReply out;
  out.stamp.model = std::move(model);
  out.stamp.request_id = provider_request_id(reply.value().headers, reply.value().json,
                                             profile.response.provider_request_id_header,
                                             profile.response.provider_request_id_json_pointer);
  out.stamp.usage = reply_usage(profile, reply.value().json);
  out.content = content(reply.value().json);
  // Moved last, because the request id, the usage and the excerpt above are all read from this
  // JSON.
  out.json = std::move(reply.value().json);
  co_return out;
}

}  // namespace orvane::cortex::service::providers::task
