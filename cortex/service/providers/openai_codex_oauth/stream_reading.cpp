#include "service/providers/openai_codex_oauth/stream_reading.h"

#include "service/providers/http_util/reply_jobs.h"
#include "service/providers/openai_codex_oauth/sse_stream.h"

#include <memory>
#include <optional>
#include <utility>

namespace orvane::cortex::service::providers::openai_codex_oauth {

using http_util::Json;

namespace {

using Reader = std::unique_ptr<CodexStreamReader>;

// The reader handed back after one step, and the final response when the step reached it.
struct Step {
  Reader reader;
  std::optional<Json> final_value;
};

// `read(reader)` (nothing to go on, or the stream's end) where the call runs, or on `pool`
// under a reply slot. The job owns the reader while it runs, so the state is touched by one
// thread at a time and lives on when the call's client leaves before the job ends.
template <typename Read>
asio::awaitable<image_analysis::ProviderResult<Step>> step_on(runtime::BlockingPool* pool,
                                                              Reader reader, Read read) {
  auto job = [reader = std::move(reader),
              read = std::move(read)]() mutable -> image_analysis::ProviderResult<Step> {
    auto end = read(*reader);
    if (end && !end->ok()) return end->error();
    std::optional<Json> final_value;
    if (end) final_value = std::move(end->value());
    return Step{std::move(reader), std::move(final_value)};
  };
  auto stepping = http_util::read_reply_on(pool, std::move(job));
  co_return co_await std::move(stepping);
}

}  // namespace

asio::awaitable<image_analysis::ProviderResult<http_util::ProviderReply>> read_event_stream(
    http_util::HttpResponse response, runtime::BlockingPool* pool) {
  // On the heap: its buffer would make the coroutine frame large.
  auto reader = std::make_unique<CodexStreamReader>();
  std::size_t streamed = 0;
  const auto reply = [&](Json final_value) {
    return http_util::ProviderReply{std::move(response.headers), std::move(final_value),
                                    std::move(response.secrets), streamed};
  };
  while (true) {
    auto next = response.body->next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) {
      co_return image_analysis::ProviderError::upstream("Codex response stream read failed: " +
                                                        chunk.error());
    }
    if (!chunk->has_value()) break;
    streamed += (*chunk)->size();
    if (auto refused = reader->append(**chunk)) co_return std::move(*refused);
    while (const auto block = reader->next_block()) {
      auto reading =
          step_on(http_util::pool_for(pool, block->size()), std::move(reader),
                  [block = *block](CodexStreamReader& on) { return on.read_block(block); });
      auto step = co_await std::move(reading);
      if (!step.ok()) co_return step.error();
      // The rest of the stream is not waited for: dropping the body ends the transfer.
      if (step.value().final_value) co_return reply(std::move(*step.value().final_value));
      reader = std::move(step.value().reader);
    }
  }
  // The end reads the rest and what the state kept, which the whole stream may have filled.
  auto ending = step_on(http_util::pool_for(pool, streamed), std::move(reader),
                        [](CodexStreamReader& on) { return std::optional(on.finish()); });
  auto step = co_await std::move(ending);
  if (!step.ok()) co_return step.error();
  co_return reply(std::move(*step.value().final_value));
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
