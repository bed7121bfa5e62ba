#pragma once

// A Responses reply read as an event stream, chunk by chunk as it arrives. An event whose block
// is larger than an inline reply (up to 4 MiB) is checked, cut into lines and parsed on the
// call's blocking pool under the shared reply slots, and so is the end of a stream that carried
// that much; smaller events are read where the call runs, as is everything without a pool.

#include "runtime/blocking_pool.h"
#include "service/image_analysis/image_analysis_provider.h"
#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/http_client.h"

#include <asio/awaitable.hpp>

namespace orvane::cortex::service::providers::openai_codex_oauth {

// The reply's headers and the stream's final response; `body_bytes` counts what was streamed
// up to it.
asio::awaitable<image_analysis::ProviderResult<http_util::ProviderReply>> read_event_stream(
    http_util::HttpResponse response, runtime::BlockingPool* pool);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
