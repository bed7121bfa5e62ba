// The handler adapter behind the real router: every handler shape that ends by an exception is
// answered by the one failure policy, and a handler that asks for the client-gone signal is
// woken by the reactor's cancel without any answer or failure line.

#include "server/handler.h"
#include "runtime/poisonable_mutex.h"
#include "runtime/runtime.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"

#include "semantic.pb.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane::cortex::server {
namespace {

using namespace std::chrono_literals;
using orvane::testing::expect_status;
using orvane::testing::InProcessServer;
using Request = ::semantic::PingRequest;
using Response = ::semantic::PingResponse;

constexpr std::string_view kTarget = "orvane_cortex::server::probe";

// The text of the exception is what must not reach the client.
constexpr const char* kDetail = "detail of sk-secret";

asio::awaitable<Answer<Response>> task_throws(Request) {
  throw std::runtime_error(kDetail);
  co_return Response();
}

asio::awaitable<Answer<Response>> task_poisoned(Request) {
  throw runtime::LockPoisoned("credential vault mutex poisoned");
  co_return Response();
}

// Fails once it has waited, while its client is still there.
asio::awaitable<Answer<Response>> throws_after_a_wait(Request, ClientGone) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
  throw std::runtime_error(kDetail);
}

asio::awaitable<Answer<Response>> gone_shape_throws(Request, ClientGone) {
  throw std::logic_error(kDetail);
  co_return Response();
}

// Waits for its client to leave, tells the test, and unwinds as an abandoned call does.
asio::awaitable<Answer<Response>> until_gone(Request, ClientGone gone,
                                             std::shared_ptr<std::promise<void>> woken) {
  auto wait = gone.wait();
  co_await std::move(wait);
  woken->set_value();
  throw std::system_error(asio::error::operation_aborted);
}

struct Probe {
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1}};
  std::shared_ptr<std::promise<void>> woken = std::make_shared<std::promise<void>>();

  InProcessServer server{[this] {
    const auto executor = runtime.executor();
    ServiceRoutes probe{"test.Probe", {}, {}};
    auto& m = probe.methods;
    m.push_back(handler_route<Request, Response>("TaskThrows", executor, task_throws, kTarget));
    m.push_back(handler_route<Request, Response>("TaskPoisoned", executor, task_poisoned, kTarget));
    m.push_back(
        handler_route<Request, Response>("GoneShapeThrows", executor, gone_shape_throws, kTarget));
    m.push_back(handler_route<Request, Response>(
        "StartThrows", executor,
        [](Request) -> asio::awaitable<Answer<Response>> { throw std::runtime_error(kDetail); },
        kTarget));
    m.push_back(handler_route<Request, Response>(
        "SinkThrows", executor,
        [](Request, ClientGone, AnswerSink<Response>) { throw std::runtime_error(kDetail); },
        kTarget));
    m.push_back(handler_route<Request, Response>("ThrowsAfterAWait", executor, throws_after_a_wait,
                                                 kTarget));
    m.push_back(handler_route<Request, Response>(
        "UntilGone", executor,
        [woken = woken](Request request, ClientGone gone) {
          return until_gone(std::move(request), std::move(gone), woken);
        },
        kTarget));
    auto routes = std::make_shared<RouteTable>();
    routes->mount(std::move(probe));
    return routes;
  }()};
};

TEST(HandlerAdapter, AThrowingHandlerOfAnyShapeIsAnsweredByTheOnePolicy) {
  Probe probe;
  struct Case {
    const char* method;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"TaskThrows", "internal error"},
      {"GoneShapeThrows", "internal error"},
      {"StartThrows", "internal error"},
      {"SinkThrows", "internal error"},
      {"ThrowsAfterAWait", "internal error"},
      // A poisoned lock's text names the lock and nothing else; it is answered as it is.
      {"TaskPoisoned", "credential vault mutex poisoned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    logging::LogCapture capture;
    const auto started = std::chrono::steady_clock::now();
    expect_status(probe.server.call(std::string("/test.Probe/") + c.method, {""}, 20s),
                  grpc::StatusCode::INTERNAL, c.text);
    // At once, not when the client gives up waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const auto events = capture.events_for(kTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_EQ(events[0].message, std::string("handler failed method=") + c.method);
  }
}

TEST(HandlerAdapter, AClientThatLeavesWakesItsHandlerWithoutAFailure) {
  Probe probe;
  logging::LogCapture capture;
  const auto started = std::chrono::steady_clock::now();
  const auto reply = probe.server.call("/test.Probe/UntilGone", {""}, 200ms);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto woken = probe.woken->get_future();
  ASSERT_EQ(woken.wait_for(5s), std::future_status::ready) << "the handler never heard";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The abandoned handler's unwinding is over once the runtime has run what was queued.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(capture.events_for(kTarget).empty()) << "an abandoned call is no failure";
}

}  // namespace
}  // namespace orvane::cortex::server
