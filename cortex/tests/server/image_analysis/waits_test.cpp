// The wait of a call: cancel, deadline, the client going away, and calls that share an id.

#include "tests/server/image_analysis/handler_fixture.h"

#include "server/image_analysis/provider_race.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orvane::cortex::server::image_analysis::testing {
namespace {

namespace ai = orvane::ai;
using S = ImageAnalysisServer;

// Checks how the wait for a provider call ends: by result, exception, deadline, cancel or a client
// that leaves. Some tests send whole calls through the fixture's handlers. Others give
// race_provider_call a cancel, a result and a deadline directly, so that which of them are ready
// is fixed and not left to timing. A test that interrupts a handler call starts it, waits until
// the registry or the scripted provider shows it has got that far, and then acts and collects the
// future. The provider's counters and the registry's entries then show whether the call was
// dropped and cleaned up.
ai::DescribeImageRequest describe(const std::string& request_id, std::int64_t timeout_ms = 0,
                                  std::string provider_id = "scripted") {
  ai::DescribeImageRequest request;
  request.mutable_header()->set_request_id(request_id);
  request.mutable_header()->set_timeout_ms(timeout_ms);
  request.set_image_bytes("x");
  request.set_provider_id(std::move(provider_id));
  return request;
}

TEST(Deadline, FollowsTimeoutMs) {
  // The same time point is passed in and subtracted again, so the durations can be compared
  // exactly, with no slack for a moving clock.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(provider_deadline(1500, now) - now, 1500ms);
  // Zero and negative timeouts both fall back to 60 s, so a request that leaves timeout_ms unset
  // does not expire at once.
  EXPECT_EQ(provider_deadline(0, now) - now, 60s);
  EXPECT_EQ(provider_deadline(-5, now) - now, 60s);
  // The largest count, about 9.2e18 ms, would overflow a 64-bit clock that ticks in nanoseconds.
  // The deadline is capped at 30 years instead, about 9.5e17 ns, which fits.
  EXPECT_EQ(
      provider_deadline(std::numeric_limits<std::int64_t>::max(), now) - now,
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::years(30)));
}

TEST(Deadline, EndsTheCallAndAbandonsTheProvider) {
  HandlerFixture fx;
  // With the provider busy for an hour, only the 1500 ms timeout can end this call.
  fx.scripted->wait = 1h;
  const auto started = std::chrono::steady_clock::now();
  const auto& response = response_of(fx.call(&S::handle_describe_image, describe("slow", 1500)));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_DEADLINE_EXCEEDED);
  EXPECT_EQ(response.header().error_code(), ai::AI_ERROR_PROVIDER_TIMEOUT);
  EXPECT_EQ(response.header().error_message(), "provider call did not complete within the timeout");
  EXPECT_EQ(response.header().provider(), "scripted");
  // The lower bound shows that the deadline did not fire early. The upper one leaves slack for a
  // slow machine but stays far below the 60 s default, so a timeout that was ignored would show.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
  EXPECT_GE(response.header().elapsed_ms(), 1500);
  EXPECT_EQ(fx.scripted->abandoned, 1);
  EXPECT_EQ(fx.registry->registered("slow"), 0u);
}

TEST(Cancel, EndsAWaitingCall) {
  HandlerFixture fx;
  fx.scripted->wait = 1h;
  auto pending = fx.start(&S::handle_describe_image, describe("job-7"));
  // The cancel must come after the call has its entry, because it works through what is registered
  // under the id.
  ASSERT_TRUE(fx.wait_registered("job-7"));
  EXPECT_TRUE(fx.registry->cancel("job-7"));
  const auto answer = pending.get();
  const auto response = response_of(answer);
  const auto& header = response.header();
  EXPECT_EQ(header.status(), ai::AI_STATUS_CANCELLED);
  EXPECT_EQ(header.error_code(), ai::AI_ERROR_CANCELLED_BY_CLIENT);
  EXPECT_EQ(header.error_message(), "task cancelled by client");
  EXPECT_EQ(fx.scripted->abandoned, 1);
}

TEST(Cancel, WinsOverAReadyResult) {
  // The cancel and the result are both there when the call's task wakes: the cancel counts.
  HandlerFixture fx;
  fx.scripted->understanding.caption = "ready";
  // The entry is cancelled before the race is even built, so the receiver already holds the cancel
  // when the race first looks at it.
  auto cancel = fx.registry->register_task("both");
  fx.registry->cancel("both");
  auto& provider = *fx.scripted;
  auto outcome = fx.runtime.block_on(
      [&]() -> asio::awaitable<RaceOutcome<service::image_analysis::ImageUnderstanding>> {
        auto call = provider.describe_image({});
        auto race = race_provider_call(std::move(call), &cancel.receiver(),
                                       std::chrono::steady_clock::now() + 1h);
        // An asio awaitable can be moved but not copied, and is awaited as an rvalue, hence the
        // move.
        co_return co_await std::move(race);
      }());
  EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome));
}

TEST(Cancel, ResultWinsOverAPassedDeadline) {
  HandlerFixture fx;
  fx.scripted->understanding.caption = "ready";
  auto& provider = *fx.scripted;
  auto outcome = fx.runtime.block_on(
      [&]() -> asio::awaitable<RaceOutcome<service::image_analysis::ImageUnderstanding>> {
        auto call = provider.describe_image({});
        // The null receiver makes this a race without cancel, and the deadline is already a second
        // past. Result and deadline are thus both ready, and the result must count.
        auto race =
            race_provider_call(std::move(call), nullptr, std::chrono::steady_clock::now() - 1s);
        co_return co_await std::move(race);
      }());
  // Alternative 2 carries the provider's own result. The assertion stops the test first, since
  // std::get<2> throws on any other alternative.
  ASSERT_EQ(outcome.index(), 2u);
  EXPECT_EQ(std::get<2>(outcome).value().caption, "ready");
}

TEST(Deadline, AProviderCallThatThrowsEndsTheRaceAtOnce) {
  // Errors are values, but an exception (memory, a fault) must not wait for the deadline.
  HandlerFixture fx;
  auto throwing = []()
      -> asio::awaitable<
          service::image_analysis::ProviderResult<service::image_analysis::ImageUnderstanding>> {
    // The short timer lets the race settle into its wait before the exception arrives, rather than
    // meeting it on the first step.
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error("provider fault");
  };
  // The race takes a receiver or null, and the exception has to come out of both forms.
  for (const bool with_cancel : {false, true}) {
    SCOPED_TRACE(with_cancel ? "with a cancel receiver" : "without one");
    auto cancel = fx.registry->register_task(with_cancel ? "thrown-c" : "thrown");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(
        fx.runtime.block_on(
            [&]() -> asio::awaitable<RaceOutcome<service::image_analysis::ImageUnderstanding>> {
              // This only creates the suspended coroutine. Its body, and so the throw, runs once
              // the race awaits it.
              auto call = throwing();
              auto race =
                  race_provider_call(std::move(call), with_cancel ? &cancel.receiver() : nullptr,
                                     std::chrono::steady_clock::now() + 1h);
              co_return co_await std::move(race);
            }()),
        std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(Cancel, CallsThatShareAnIdDoNotEndEachOther) {
  HandlerFixture fx;
  // 300 ms keeps the first call waiting while the second starts under the same id, so their
  // entries overlap.
  fx.scripted->wait = 300ms;
  fx.scripted->understanding.caption = "done";
  auto first = fx.start(&S::handle_describe_image, describe("same"));
  ASSERT_TRUE(fx.wait_registered("same"));
  auto second = fx.start(&S::handle_describe_image, describe("same"));
  // The first call to finish may remove only its own entry. If it ended the other one too, that
  // call would not answer OK.
  EXPECT_EQ(response_of(first.get()).header().status(), ai::AI_STATUS_OK);
  EXPECT_EQ(response_of(second.get()).header().status(), ai::AI_STATUS_OK);

  // A cancel for the id reaches every call registered under it.
  fx.scripted->wait = 1h;
  auto third = fx.start(&S::handle_describe_image, describe("same"));
  auto fourth = fx.start(&S::handle_describe_image, describe("same"));
  // Both entries must exist before the cancel, or it could reach one call and leave the other
  // waiting.
  ASSERT_TRUE(fx.wait_registered("same", 2));
  fx.registry->cancel("same");
  EXPECT_EQ(response_of(third.get()).header().status(), ai::AI_STATUS_CANCELLED);
  EXPECT_EQ(response_of(fourth.get()).header().status(), ai::AI_STATUS_CANCELLED);
}

TEST(ClientGone, AbandonsTheCallQuietlyAndUnregistersIt) {
  HandlerFixture fx;
  fx.scripted->wait = 1h;
  const std::string handle = fx.register_secret("sk-x");
  fx.scripted->needs_credential = true;
  auto request = describe("gone");
  request.mutable_header()->set_credential_ref(handle);
  // The capture starts after the secret is registered, so the exact list compared below covers the
  // call alone.
  logging::LogCapture capture;

  ClientGone client_gone;
  auto pending = fx.start(&S::handle_describe_image, request, client_gone);
  ASSERT_TRUE(fx.wait_registered("gone"));
  // Signalled from this thread, as the reactor does from a gRPC thread.
  client_gone.signal();
  // The bounded wait comes before get(), which would otherwise block for as long as the call
  // ignored the signal.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(pending.get(), std::system_error) << "no answer for a client that went away";
  EXPECT_EQ(fx.scripted->abandoned, 1);
  EXPECT_EQ(fx.registry->registered("gone"), 0u) << "the abandoned call removed its own entry";
  EXPECT_EQ(capture.messages_for(kImageAnalysisLogTarget),
            std::vector<std::string>{"received DescribeImage request"});
}

TEST(ClientGone, EndsEveryWaitWhetherItCameBeforeOrDuringIt) {
  // The model list takes no part in CancelTask but still ends with its client; a client that
  // left before the call reached its wait ends it there too.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "gone before the wait" : "gone during the wait");
    HandlerFixture fx;
    fx.scripted->wait = 1h;
    ai::ListModelsRequest request;
    request.set_provider_id("scripted");
    ClientGone client_gone;
    if (before) client_gone.signal();
    auto pending = fx.start(&S::handle_list_models, request, client_gone);
    // Polls for up to 500 x 2 ms = 1 s until the provider is called. Running out is not a failure
    // here, as the client that left early may end the call before that.
    for (int i = 0; i < 500 && fx.scripted->calls == 0; ++i) std::this_thread::sleep_for(2ms);
    // In the first pass this is a second signal on the same object, which must change nothing.
    client_gone.signal();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(pending.get(), std::system_error);
    EXPECT_EQ(fx.scripted->finished, 0);
  }
}

TEST(MockDelay, LongerThanTheTimeoutOrCancelled) {
  HandlerFixture fx(service::image_analysis::MockBehavior::delayed(1h));
  ai::ScoreImageRequest score;
  score.mutable_header()->set_request_id("rate-1");
  score.mutable_header()->set_timeout_ms(100);
  score.set_image_bytes("x");
  EXPECT_EQ(response_of(fx.call(&S::handle_score_image, score)).header().status(),
            ai::AI_STATUS_DEADLINE_EXCEEDED);

  // Zero brings back the 60 s default, so the deadline cannot beat the cancel. The id is reused,
  // so the wait below relies on the timed-out call having removed its entry.
  score.mutable_header()->set_timeout_ms(0);
  auto pending = fx.start(&S::handle_score_image, score);
  ASSERT_TRUE(fx.wait_registered("rate-1"));
  fx.registry->cancel("rate-1");
  const auto response = response_of(pending.get());
  EXPECT_EQ(response.header().error_message(), "task cancelled by client");
  EXPECT_EQ(response.header().provider(), "mock");
  EXPECT_FALSE(response.has_result());
}

}  // namespace
}  // namespace orvane::cortex::server::image_analysis::testing
