// The process pipeline as other modules and their tests see it, without init_logging: module
// loggers, the capture, and gRPC and protobuf messages routed in.

#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <map>

#include <thread>

#include "logging/logging.h"
#include "tests/support/log_capture.h"

namespace orvane::cortex::logging {
namespace {

using namespace std::chrono_literals;

// The free functions and logger() go to the process pipeline, which LogCapture listens to while it
// exists. The debug event is dropped by the default filter before a capture could see it, so two
// events remain.
TEST(LogCapture, RecordsEventsThatPassTheFilter) {
  LogCapture capture;
  info("orvane_cortex::server::health", "received Ping request", {{"request_id", "r\n1"}});
  warn("orvane_cortex::service::registry", "skipped profile", {{"file", "a b.json"}});
  logger("orvane_cortex::bootstrap")->debug("below the default filter");

  EXPECT_TRUE(
      capture.contains("orvane_cortex::server::health", "received Ping request request_id=r\\n1"));
  // contains() compares the whole message, fields included, so the text without its request_id is
  // no match.
  EXPECT_FALSE(capture.contains("orvane_cortex::server::health", "received Ping request"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, spdlog::level::warn);
  EXPECT_EQ(events[1].target, "orvane_cortex::service::registry");
  EXPECT_EQ(events[1].message, "skipped profile file=a b.json");
  EXPECT_EQ(capture.events_for("orvane_cortex::bootstrap").size(), 0u);

  capture.clear();
  EXPECT_TRUE(capture.events().empty());
}

TEST(LogCapture, WaitsForEventsFromOtherThreads) {
  LogCapture capture;
  // The short sleep makes it likely that wait_for() is already waiting when the event arrives,
  // instead of finding it recorded.
  std::thread worker([] {
    std::this_thread::sleep_for(20ms);
    info("orvane_cortex::service::engine", "unloaded idle encoder");
  });
  // The ten seconds are only an upper bound, as the wait ends with the matching event. The later
  // wait for "never" has to run out its 10 ms.
  EXPECT_TRUE(capture.wait_for("orvane_cortex::service::engine", "unloaded idle encoder", 10s));
  worker.join();
  EXPECT_FALSE(capture.wait_for("orvane_cortex::service::engine", "never", 10ms));
}

TEST(LogCapture, EndsWithItsScope) {
  std::size_t seen_by_outer = 0;
  LogCapture outer;
  {
    // Captures can nest, and each gets its own copy of an event. Once the inner one is destroyed
    // only the outer still records, so it ends with two events.
    LogCapture inner;
    info("orvane_cortex::bootstrap", "both see this");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  info("orvane_cortex::bootstrap", "only outer");
  seen_by_outer = outer.events().size();
  EXPECT_EQ(seen_by_outer, 2u);
}

TEST(LibraryBridges, GrpcAndProtobufMessagesJoinThePipeline) {
  const auto trace_grpc = LogFilter::parse("info,grpc=trace");
  ASSERT_TRUE(trace_grpc);
  // The filter is given to the pipeline and to the bridges alike, both before grpc_init(). The
  // pipeline serves the whole process, so its change must be undone below.
  global_log_pipeline().configure(*trace_grpc, {});
  install_library_log_bridges(*trace_grpc, base::MapEnvironment());
  grpc_init();
  LogCapture capture;
  gpr_log(GPR_ERROR, "grpc failure %d", 7);
  gpr_log(GPR_INFO, "grpc note");
  gpr_log(GPR_DEBUG, "grpc detail");
  GOOGLE_LOG(WARNING) << "protobuf warning\nsecond line";
  GOOGLE_LOG(ERROR) << "protobuf error";
  grpc_shutdown();
  // Puts the default filter back for tests that run later in this process; events already captured
  // stay readable.
  global_log_pipeline().configure(LogFilter(), {});

  // gRPC core's errors are error events; its other lines (its own among them) trace events.
  const std::map<std::string, spdlog::level::level_enum> expected = {
      {"grpc failure 7", spdlog::level::err},
      {"grpc note", spdlog::level::trace},
      {"grpc detail", spdlog::level::trace}};
  std::size_t found = 0;
  for (const auto& event : capture.events_for("grpc")) {
    const auto line = expected.find(event.message);
    // gRPC may log lines of its own while the capture is open. They are not counted, but have to
    // be trace events.
    if (line == expected.end()) {
      EXPECT_EQ(event.level, spdlog::level::trace) << event.message;
      continue;
    }
    EXPECT_EQ(event.level, line->second) << event.message;
    ++found;
  }
  // Without this count a message that never arrived would go unnoticed, since the loop checks only
  // those that did.
  EXPECT_EQ(found, expected.size());
  EXPECT_TRUE(capture.contains("protobuf", "protobuf warning\\nsecond line"));
  auto protobuf_events = capture.events_for("protobuf");
  ASSERT_EQ(protobuf_events.size(), 2u);
  EXPECT_EQ(protobuf_events[0].level, spdlog::level::warn);
  EXPECT_EQ(protobuf_events[1].level, spdlog::level::err);
}

// Under the default filter only gRPC core's errors show: one may be all that says why the
// server stopped doing something (accepting, say).
TEST(LibraryBridges, OnlyGrpcCoreErrorsShowUnderTheDefaultFilter) {
  install_library_log_bridges(LogFilter(), base::MapEnvironment());
  grpc_init();
  LogCapture capture;
  gpr_log(GPR_ERROR, "Failed accept4: Too many open files");
  gpr_log(GPR_INFO, "grpc epoll fd: 3");
  grpc_shutdown();
  const auto events = capture.events_for("grpc");
  // The info line becomes a trace event, which the default filter drops, so only the error is
  // left.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Failed accept4: Too many open files");
  EXPECT_EQ(events[0].level, spdlog::level::err);
}

}  // namespace
}  // namespace orvane::cortex::logging
