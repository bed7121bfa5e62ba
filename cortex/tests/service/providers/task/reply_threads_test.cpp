// Where a call reads its reply: a large one (its excerpt, its answer) on the call's blocking
// pool, so no io_context thread spends the reply's size on it; a small one, or any without a
// pool, on the thread that runs the call. The same for a single image and for a batch.

#include "runtime/blocking_pool.h"
#include "service/providers/task/dialect_provider.h"
#include "tests/service/providers/provider_test_fixture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::cortex::service::providers::task
