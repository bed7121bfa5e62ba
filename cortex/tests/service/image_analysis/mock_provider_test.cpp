/*
 * Checks the mock provider's canned answers and set behaviours, then the defaults that the
 * provider base class gives to a driver, and last the text forms of its errors. Small builders
 * fill the parameters, and run() drives each returned coroutine to its end on a runtime of its
 * own. The default batch goes through the virtual analyze_image, so ScriptedProvider can feed it
 * prepared results and count the calls. The parameters only view the caller's images, which must
 * outlive the run.
 */
#include "service/image_analysis/mock_provider.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

namespace orvane::cortex::service::image_analysis {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until the task ends. The runtime is made anew for each call, so no
// timer or queued work carries over between runs; state kept in the provider does.
template <typename T>
T run(asio::awaitable<T> task) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
  return rt.block_on(std::move(task));
}

// Sets the behaviour alone; the other settings keep their defaults.
MockImageAnalysisProvider mock_with(MockBehavior behavior) {
  MockProviderSettings settings;
  settings.behavior = behavior;
  return MockImageAnalysisProvider(settings);
}

DescribeImageParams describe_params(std::string_view model_id = {}) {
  DescribeImageParams p;
  p.image = "img";
  p.model_id = model_id;
  return p;
}

ScoreImageParams score_params(bool reasons) {
  ScoreImageParams p;
  p.image = "img";
  p.include_rating_reasons = reasons;
  return p;
}

// Passes on a span, not a copy: the array behind it must live until run() returns.
BatchAnalyzeParams batch_params(std::span<const BatchImageInput> images, bool understanding) {
  BatchAnalyzeParams p;
  p.images = images;
  p.include_understanding = understanding;
  return p;
}

AnalyzeImageParams analyze_params(bool understanding, bool rating, bool reasons) {
  AnalyzeImageParams p;
  p.image = "img";
  p.include_understanding = understanding;
  p.include_rating = rating;
  p.include_rating_reasons = reasons;
  return p;
}

TEST(MockProvider, AsBuiltAtStartUp) {
  const MockImageAnalysisProvider mock;
  EXPECT_EQ(mock.provider_id(), "mock");
  EXPECT_FALSE(mock.requires_credential());
  EXPECT_EQ(mock.max_image_bytes(), 0u);
}

TEST(MockProvider, DescribeAnswersTheCannedUnderstanding) {
  MockImageAnalysisProvider mock;
  auto result = run(mock.describe_image(describe_params("any-model")));
  ASSERT_TRUE(result.ok());
  const auto& u = result.value();
  EXPECT_EQ(u.caption, "A mock caption describing the image.");
  EXPECT_EQ(u.tags, (std::vector<std::string>{"mock", "test"}));
  EXPECT_EQ(u.scene, "studio");
  EXPECT_DOUBLE_EQ(u.confidence, 0.9);
  // The call asked for "any-model", which shows that the answer does not echo the request.
  EXPECT_EQ(u.model, "orvane-mock") << "the requested model id is ignored";
  EXPECT_EQ(u.provider_request_id, "mock-req-1");
  EXPECT_EQ(u.usage.input_tokens, 128);
  EXPECT_EQ(u.usage.output_tokens, 32);
  // The sum of the two counts above, 128 + 32.
  EXPECT_EQ(u.usage.total_tokens, 160);
}

TEST(MockProvider, ScoreReasonsFollowTheFlag) {
  MockImageAnalysisProvider mock;
  for (bool reasons : {false, true}) {
    auto result = run(mock.score_image(score_params(reasons)));
    ASSERT_TRUE(result.ok());
    const auto& r = result.value();
    EXPECT_EQ(r.rating, 4);
    EXPECT_EQ(r.rubric_id, "orvane-default-v1");
    EXPECT_EQ(r.rubric_version, "1");
    // The flag changes only this text; rating, rubric and usage are the same in both rounds.
    EXPECT_EQ(r.reasons, reasons ? "Mock rubric reasons." : "");
    EXPECT_EQ(r.provider_request_id, "mock-req-2");
    EXPECT_EQ(r.usage.output_tokens, 48);
    // Leaves 128 input tokens beside the 48 of output, the same input as for a description.
    EXPECT_EQ(r.usage.total_tokens, 176);
  }
}

TEST(MockProvider, AnalyzeCarriesOnlyTheRequestedParts) {
  MockImageAnalysisProvider mock;
  auto only_rating = run(mock.analyze_image(analyze_params(false, true, false)));
  ASSERT_TRUE(only_rating.ok());
  // A part that was not asked for is absent, not present with empty fields.
  EXPECT_FALSE(only_rating.value().understanding.has_value());
  ASSERT_TRUE(only_rating.value().rating.has_value());
  EXPECT_EQ(only_rating.value().rating->reasons, "");
  EXPECT_EQ(only_rating.value().provider_request_id, "mock-req-combined");
  // The combined call has a usage of its own: adding up the separate calls would give 160 + 176 =
  // 336.
  EXPECT_EQ(only_rating.value().usage.total_tokens, 200);

  auto both = run(mock.analyze_image(analyze_params(true, true, true)));
  ASSERT_TRUE(both.ok());
  // The nested part keeps the request id of a plain description, while the outer result carries
  // "mock-req-combined".
  EXPECT_EQ(both.value().understanding->provider_request_id, "mock-req-1");
  EXPECT_EQ(both.value().rating->reasons, "Mock rubric reasons.");
}

TEST(MockProvider, InvalidOutputBreaksTheCannedResults) {
  auto mock = mock_with(MockBehavior::invalid_output());
  auto described = run(mock.describe_image(describe_params()));
  ASSERT_TRUE(described.ok());
  EXPECT_EQ(described.value().caption, "");
  // Above 1 and so no valid confidence, which gives callers something to reject; the tags stay as
  // they were.
  EXPECT_DOUBLE_EQ(described.value().confidence, 1.5);
  EXPECT_EQ(described.value().tags.size(), 2u);
  EXPECT_EQ(run(mock.score_image(score_params(false))).value().rating, 0);
  auto analysed = run(mock.analyze_image(analyze_params(true, true, false)));
  EXPECT_EQ(analysed.value().understanding->caption, "");
  // Unlike in describe_image, the combined answer breaks the caption and the rating but leaves the
  // confidence alone.
  EXPECT_DOUBLE_EQ(analysed.value().understanding->confidence, 0.9);
  EXPECT_EQ(analysed.value().rating->rating, 0);
}

TEST(MockProvider, SetFailures) {
  // The temporary mock lives until the end of the full expression, so it outlasts the coroutine
  // that run() drives.
  auto upstream = run(mock_with(MockBehavior::fail_upstream()).describe_image(describe_params()));
  ASSERT_FALSE(upstream.ok());
  EXPECT_EQ(upstream.error().kind(), ProviderError::Kind::Upstream);
  EXPECT_EQ(upstream.error().message(), "mock provider failed");
  // message() keeps the detail given with the error, while text() is a general sentence for its
  // kind.
  EXPECT_EQ(upstream.error().text(), "provider returned an error");

  auto transient = run(mock_with(MockBehavior::fail_transient()).score_image(score_params(false)));
  ASSERT_FALSE(transient.ok());
  EXPECT_EQ(transient.error().text(), "provider returned a transient error");
}

TEST(MockProvider, DelayWaitsOnTheTimerAndEndsWhenDropped) {
  using namespace asio::experimental::awaitable_operators;
  auto mock = mock_with(MockBehavior::delayed(80ms));
  const auto start = std::chrono::steady_clock::now();
  auto result = run(mock.describe_image(describe_params()));
  // Only a lower bound: a busy machine may take longer, but the answer must not come early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  EXPECT_TRUE(result.ok());

  auto slow = mock_with(MockBehavior::delayed(1h));
  const auto raced_at = std::chrono::steady_clock::now();
  // The coroutine reads its captures through the closure, which is a temporary; it stays alive
  // because run() finishes within the same full expression.
  auto winner = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timeout(co_await asio::this_coro::executor, 20ms);
    // The operator cancels the slower side and waits for it to end, so a mock deaf to cancellation
    // would hold the test for the whole hour.
    auto outcome = co_await (slow.describe_image(describe_params()) ||
                             timeout.async_wait(asio::use_awaitable));
    co_return outcome.index();
  }());
  // Index 1 is the second operand, the 20 ms timer.
  EXPECT_EQ(winner, 1u);
  // The limit is far above 20 ms to allow for a loaded machine, and far below the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - raced_at, 5s) << "the dropped call kept waiting";
}

TEST(MockProvider, BatchRunsTheMockAnalysisPerImage) {
  MockImageAnalysisProvider mock;
  const BatchImageInput images[] = {{"a", ""}, {"b", "ctx"}, {"c", ""}};
  auto batch = run(mock.batch_analyze_images(batch_params(images, true)));
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch.value().results.size(), 3u);
  EXPECT_EQ(batch.value().model, "orvane-mock");
  EXPECT_EQ(batch.value().provider_request_id, "mock-req-combined");
  // Usage is summed over the three images: 3 x 128 input, 3 x 72 output and 3 x 200 in total.
  EXPECT_EQ(batch.value().usage.input_tokens, 384);
  EXPECT_EQ(batch.value().usage.output_tokens, 216);
  EXPECT_EQ(batch.value().usage.total_tokens, 600);
}

TEST(MockProvider, ListModelsFailsWhenNothingIsListed) {
  // An empty list of models is reported as unsupported discovery, not as a success with no
  // entries.
  auto none = run(MockImageAnalysisProvider().list_models(std::nullopt));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "model discovery is not supported by this provider");

  MockProviderSettings settings;
  DiscoveredModel model;
  model.set_model_id("m1");
  settings.listed_models = {model};
  auto listed = run(MockImageAnalysisProvider(settings).list_models(std::nullopt));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].model_id(), "m1");
}

// A provider with only the two required task operations; analyze answers from a script.
class ScriptedProvider : public ImageAnalysisProvider {
 public:
  // Results handed out in order, one for each analyze_image call; an entry may be an error.
  std::vector<ProviderResult<ImageAnalysis>> script;
  // When set, analyze_image runs the base class version and leaves the script and the counter
  // untouched.
  bool use_default_analyze = false;
  // Both the index of the next script entry and the number of entries used so far.
  int calls = 0;

  std::string_view provider_id() const override { return "scripted"; }
  bool requires_credential() const override { return false; }
  std::uint64_t max_image_bytes() const override { return 0; }
  orvane::ai::AiCapability capability() const override { return {}; }
  asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(DescribeImageParams) override {
    co_return ImageUnderstanding{};
  }
  asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams) override {
    co_return ImageRating{};
  }
  asio::awaitable<ProviderResult<ImageAnalysis>> analyze_image(AnalyzeImageParams params) override {
    // The qualified name calls the base version directly; an unqualified call would come back here
    // without end.
    if (use_default_analyze) co_return co_await ImageAnalysisProvider::analyze_image(params);
    // at() throws if there are more calls than entries, so an unexpected extra call shows up as a
    // failure.
    co_return script.at(calls++);
  }
};

// Input and output both get the given count and the total is twice that, so sums are easy to
// trace.
ImageAnalysis analysis(std::string model, std::string request_id, std::int64_t tokens) {
  ImageAnalysis a;
  a.model = std::move(model);
  a.provider_request_id = std::move(request_id);
  a.usage = {tokens, tokens, 2 * tokens};
  return a;
}

// Model and request id are picked separately and may come from different images: the first model
// is empty, so "model-b" is taken, while "req-a" already stands. Input adds up to 1 + 10 + 100 =
// 111.
TEST(ProviderDefaults, BatchTakesFirstNonEmptyModelAndRequestIdAndSumsUsage) {
  ScriptedProvider provider;
  provider.script = {analysis("", "req-a", 1), analysis("model-b", "", 10),
                     analysis("model-c", "req-c", 100)};
  const BatchImageInput images[] = {{"1", ""}, {"2", ""}, {"3", ""}};
  auto batch = run(provider.batch_analyze_images(batch_params(images, false)));
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch.value().model, "model-b");
  EXPECT_EQ(batch.value().provider_request_id, "req-a");
  EXPECT_EQ(batch.value().usage.input_tokens, 111);
  EXPECT_EQ(batch.value().usage.total_tokens, 222);
}

// The error of the second image becomes the result of the whole batch, and the success of the
// first is not returned.
TEST(ProviderDefaults, BatchStopsAtTheFirstFailure) {
  ScriptedProvider provider;
  provider.script = {analysis("m", "r", 1), ProviderError::invalid_response("bad json"),
                     analysis("m", "r", 1)};
  const BatchImageInput images[] = {{"1", ""}, {"2", ""}, {"3", ""}};
  auto batch = run(provider.batch_analyze_images(batch_params(images, false)));
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().text(), "bad json");
  // The failing call counts too, and the third entry stays unused.
  EXPECT_EQ(provider.calls, 2) << "images after a failure must not run";

  // With no images there is nothing to fail, so the batch succeeds without taking a script entry.
  auto empty = run(provider.batch_analyze_images({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().results.empty());
}

TEST(ProviderDefaults, AnalyzeAndListModelsAreUnsupported) {
  ScriptedProvider provider;
  provider.use_default_analyze = true;
  auto analysed = run(provider.analyze_image({}));
  ASSERT_FALSE(analysed.ok());
  EXPECT_EQ(analysed.error().message(),
            "combined image analysis is not supported by this provider driver");
  const BatchImageInput images[] = {{"1", ""}};
  // The batch has no message of its own: it passes on the error from the analyze_image call for
  // its first image.
  EXPECT_EQ(run(provider.batch_analyze_images(batch_params(images, false))).error().message(),
            "combined image analysis is not supported by this provider driver");
  EXPECT_EQ(run(provider.list_models(std::nullopt)).error().message(),
            "model discovery is not supported by this provider");
}

TEST(ProviderError, TextForms) {
  EXPECT_EQ(ProviderError::schema_validation().text(),
            "provider response failed schema validation");
  // For this kind the given detail is the text itself, whereas "HTTP 401" below is left out of it.
  EXPECT_EQ(ProviderError::invalid_response("no JSON in output").text(), "no JSON in output");
  EXPECT_EQ(ProviderError::transient().text(), "provider returned a transient error");
  EXPECT_EQ(ProviderError::upstream("HTTP 401").text(), "provider returned an error");
  EXPECT_EQ(ProviderError::unknown_model().text(),
            "unknown model id; not present in provider config");
}

}  // namespace
}  // namespace orvane::cortex::service::image_analysis
