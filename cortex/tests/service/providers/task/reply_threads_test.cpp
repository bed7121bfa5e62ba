// Where a call reads its reply: a large one (its excerpt, its answer) on the call's blocking
// pool, so no io_context thread spends the reply's size on it; a small one, or any without a
// pool, on the thread that runs the call. The same for a single image and for a batch, and for
// each event of a Codex stream.

#include "runtime/blocking_pool.h"
#include "service/providers/openai_codex_oauth/dialect.h"
#include "service/providers/task/dialect_provider.h"
#include "tests/service/providers/openai_codex_oauth/codex_fixture.h"
#include "tests/service/providers/provider_test_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::service::providers::task {
namespace {

using http_util::Json;
using provider_config::ProviderConfig;
using namespace test_support;

// The threads that made the reply's excerpt and read its answer.
struct ReadThreads {
  std::mutex mutex;
  std::vector<std::thread::id> seen;

  void note() {
    const std::lock_guard lock(mutex);
    seen.push_back(std::this_thread::get_id());
  }
};

// The answer is the reply without its padding.
class NotingDialect final : public Dialect {
 public:
  NotingDialect(const ProviderConfig& profile, http_util::HttpClient& client, ReadThreads* threads)
      : Dialect(profile, client, nullptr, {.analyzes = true}), threads_(threads) {}

  Json encode(const SingleRequest& request, const std::optional<SingleRepair>&) const override {
    return Json{{"model", request.model.slug}};
  }
  Json encode_batch(const BatchRequest& request, const std::optional<BatchRepair>&) const override {
    return Json{{"model", request.model.slug}};
  }
  std::string content_excerpt(const Json& reply) const override {
    threads_->note();
    return reply.value("description", "");
  }
  image_analysis::ProviderResult<Json> answer(const Json& reply, std::string_view) const override {
    threads_->note();
    Json answer = reply;
    answer.erase("padding");
    return answer;
  }

 private:
  ReadThreads* threads_;
};

struct ReadCase {
  std::string_view name;
  bool batch;
  std::size_t padding;  // bytes of the reply besides its answer
  bool with_pool;
  bool off_the_calling_thread;
};

// The caption the call read, or its error.
std::string run_call(TaskProvider& provider, const ReadCase& c, runtime::BlockingPool* pool) {
  constexpr std::string_view kKey = "sk-reply-threads-3301";
  if (!c.batch) {
    image_analysis::DescribeImageParams describe;
    describe.image = kImage;
    describe.credential = kKey;
    describe.blocking_pool = pool;
    const auto described = run(provider.describe_image(describe));
    return described.ok() ? described.value().caption : described.error().message();
  }
  const std::vector<image_analysis::BatchImageInput> images = {{kImage, ""}};
  image_analysis::BatchAnalyzeParams params;
  params.images = images;
  params.credential = kKey;
  params.include_understanding = true;
  params.blocking_pool = pool;
  const auto batched = run(provider.batch_analyze_images(params));
  if (!batched.ok()) return batched.error().message();
  const auto& results = batched.value().results;
  if (results.size() != 1 || !results[0].understanding) return "not one understanding";
  return results[0].understanding->caption;
}

TEST(ReplyThreads, ALargeReplyIsReadOnThePoolAndASmallOneWhereTheCallRuns) {
  const ReadCase cases[] = {
      {"small reply with a pool", false, 100, true, false},
      {"large reply with a pool", false, 200 * 1024, true, true},
      {"large reply without a pool", false, 200 * 1024, false, false},
      {"small batch reply with a pool", true, 100, true, false},
      {"large batch reply with a pool", true, 200 * 1024, true, true},
      {"large batch reply without a pool", true, 200 * 1024, false, false},
  };
  runtime::BlockingPool pool(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer api;
    ReadThreads threads;
    auto provider = std::make_shared<DialectProvider<NotingDialect>>(
        test_profile("test_noting", "noting", api.base_url(), "/v1/answer", "vision-1"),
        http_util::build_http_client().value(), &threads);
    const Json answer{{"description", "A red kite"}};
    Json reply = c.batch ? Json{{"results", Json::array({answer})}} : answer;
    reply["padding"] = std::string(c.padding, '.');
    api.script(testing::FakeReply::json(200, reply.dump()));
    EXPECT_EQ(run_call(*provider, c, c.with_pool ? &pool : nullptr), "A red kite");
    ASSERT_EQ(threads.seen.size(), 2u);  // the excerpt, then the answer
    for (const auto& id : threads.seen)
      EXPECT_EQ(id != std::this_thread::get_id(), c.off_the_calling_thread);
  }
}

struct StreamCase {
  std::string_view name;
  std::vector<std::string> chunks;
  bool with_pool;
  bool on_the_pool;
  std::string outcome;  // the final response's output text, or the error
};

// The stream's outcome, and whether any of its reading ran on `pool`, which starts no thread
// until it is given a job.
std::pair<std::string, bool> stream_through(const StreamCase& c) {
  testing::FakeHttpServer api;
  testing::FakeReply reply;
  reply.content_type = "text/event-stream";
  reply.chunked = true;
  reply.chunks = c.chunks;
  api.script(std::move(reply));
  runtime::BlockingPool pool(4, std::chrono::minutes(10));
  auto client = http_util::build_http_client().value();
  const auto profile =
      test_profile("test_codex", "openai_codex_oauth", api.base_url(), "/responses", "codex-1");
  const openai_codex_oauth::CodexTokenProfile token{"access-3302", "acct-1", {}, {}, {}};
  const auto read = run(openai_codex_oauth::codex_stream_response(
      *client, profile, token, Json{{"model", "codex-1"}}, c.with_pool ? &pool : nullptr));
  const std::string outcome =
      read.ok() ? read.value().json.value("output_text", "<none>") : read.error().message();
  return {outcome, pool.thread_count() > 0};
}

TEST(ReplyThreads, ALargeCodexEventIsReadOnThePoolAndASmallOneWhereTheStreamRuns) {
  using openai_codex_oauth::test::completed;
  using openai_codex_oauth::test::delta;
  using openai_codex_oauth::test::sse;
  const std::string large(200 * 1024, 'k');
  const std::string end = completed(Json{{"id", "r"}});
  const StreamCase cases[] = {
      {"small events with a pool",
       {delta("A red "), delta("kite"), end},
       true,
       false,
       "A red kite"},
      {"a large delta with a pool",
       {delta("A red "), delta(large), end},
       true,
       true,
       "A red " + large},
      {"a large delta without a pool", {delta(large), end}, false, false, large},
      {"a large completing event",
       {completed(Json{{"id", "r"}, {"output_text", large}})},
       true,
       true,
       large},
      // Its state goes to the pool with it and comes back for the small events after it.
      {"a large event between small ones",
       {delta("A "), sse(Json{{"type", "response.in_progress"}, {"padding", large}}), delta("kite"),
        end},
       true,
       true,
       "A kite"},
      {"a large event that is not JSON",
       {"data: {" + large + "\n\n"},
       true,
       true,
       "Codex SSE event was not valid JSON: syntax error while parsing object key - invalid "
       "literal at byte 2; event excerpt: {" +
           std::string(219, 'k') + "..."},
      // The end of the body reads the unfinished rest.
      {"a large unterminated last event",
       {delta("A red kite"),
        "data: " +
            Json{{"type", "response.completed"}, {"response", {{"output_text", large}}}}.dump()},
       true,
       true,
       large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [outcome, on_the_pool] = stream_through(c);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(on_the_pool, c.on_the_pool);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::providers::task
