#pragma once

// A task request's reply as every driver reads it: the sent request awaited, its body read as
// JSON, stamped with the served model, the provider's request id and the usage the profile
// points at, and a loggable excerpt of the model's answer in the driver's own words.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/task/answer_reading.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

namespace orvane::cortex::service::providers::task {

using http_util::HttpResponse;

using http_util::Json;

struct TaskReply {
  Json json;
  ReplyStamp stamp;
  std::string content;  // the answer's excerpt for logs and repair prompts
};

using ContentExcerpt = std::function<std::string(const Json& reply)>;

asio::awaitable<ProviderResult<TaskReply>> read_task_reply(
    asio::awaitable<ProviderResult<HttpResponse>> sending,
    const provider_config::ProviderConfig& profile, std::string model, ContentExcerpt content);

}  // namespace orvane::cortex::service::providers::task
