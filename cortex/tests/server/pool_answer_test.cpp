// A handler answered by one blocking job: the job's reply, or, when the job throws or never
// runs, status 13 with the one failure line at the service's target.

#include "server/pool_answer.h"
#include "runtime/runtime.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"

#include "semantic.pb.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::cortex::server {
namespace {

using orvane::testing::expect_status;
using orvane::testing::InProcessServer;
using Request = ::semantic::PingRequest;
using Response = ::semantic::PingResponse;

// Goes to the pool answer and to the route, and filters the captured events as well, so all three
// have to use the same text.
constexpr std::string_view kTarget = "orvane_cortex::server::pool_probe";

// The order of the members matters: the server's initialiser uses the runtime and the closed pool,
// so both stand above it. Destruction runs in reverse and ends the server while the pools its
// handlers refer to still exist.
struct PoolProbe {
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  runtime::BlockingPool closed_pool{1};

  // The handler keeps a reference to the pool but its own copies of the job and the name. That
  // copy of the name is made before the return statement moves the original away.
  template <typename Job>
  MethodRoute route(std::string name, runtime::BlockingPool& pool, Job job) {
    auto handler = [&pool, job, method = name](Request) {
      return answer_on_pool<Response>(pool, job, method, std::string(kTarget));
    };
    return handler_route<Request, Response>(std::move(name), runtime.executor(), std::move(handler),
                                            kTarget);
  }

  InProcessServer server{[this] {
    // Shut down before any route exists, so a job handed to this pool is cancelled without
    // running.
    closed_pool.shutdown();
    ServiceRoutes probe{"test.PoolProbe", {}, {}};
    auto& m = probe.methods;
    m.push_back(route("Answers", runtime.blocking_pool(), [] {
      Response response;
      response.set_message("pong");
      return response;
    }));
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    m.push_back(route("Throws", runtime.blocking_pool(),
                      []() -> Response { throw std::runtime_error("the disk went away"); }));
    m.push_back(route("NeverRuns", closed_pool, [] { return Response(); }));
    auto routes = std::make_shared<RouteTable>();
    routes->mount(std::move(probe));
    return routes;
  }()};
};

TEST(AnswerOnPool, AFailedJobIsLoggedWithItsMethodAndAnsweredWithStatus13) {
  PoolProbe probe;
  struct Case {
    const char* method;
    std::string line;  // the one event at the target; empty for none
  };
  const std::vector<Case> cases = {
      {"Answers", ""},
      {"Throws", "blocking job failed method=Throws error=the disk went away"},
      {"NeverRuns",
       "blocking job failed method=NeverRuns error=blocking job cancelled: the pool shut down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A new capture for each case, in place before the call, keeps one case's lines out of the
    // next one's count.
    logging::LogCapture capture;
    const auto reply = probe.server.call(std::string("/test.PoolProbe/") + c.method, {""});
    const auto events = capture.events_for(kTarget);
    if (c.line.empty()) {
      ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
      Response response;
      ASSERT_EQ(reply.messages.size(), 1u);
      ASSERT_TRUE(response.ParseFromString(reply.messages[0]));
      EXPECT_EQ(response.message(), "pong");
      EXPECT_TRUE(events.empty());
      continue;
    }
    // The client sees only this fixed text; the cause, such as "the disk went away", appears in
    // the log line.
    expect_status(reply, grpc::StatusCode::INTERNAL, "internal error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_EQ(events[0].message, c.line);
  }
}

}  // namespace
}  // namespace orvane::cortex::server
