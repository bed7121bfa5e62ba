// Calls during a slow model load, through the real router on loopback: status calls wait for
// the load without holding a thread, so the process keeps answering everything else; loads
// whose clients leave while they wait are dropped, and a start that outlived its client does
// not keep its session.

#include "common.pb.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "runtime/runtime.h"
#include "segmentation.pb.h"
#include "server/health/health_service.h"
#include "server/segmentation/segmentation_routes.h"
#include "tests/service/segmentation/engine_fixture.h"
#include "tests/support/busy_threads.h"
#include "tests/support/in_process_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::server::segmentation {
namespace {

namespace ai = orvane::ai;
namespace seg = service::segmentation;
using orvane::testing::InProcessServer;
using orvane::testing::RawReply;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestThreads = 4;
constexpr int kStatusCalls = 8;  // twice the request threads

struct SlowLoadServer {
  SlowLoadServer() {
    seg::testing::write_set_files(models.path());
    switches.load_gate = gate;
  }
  ~SlowLoadServer() { gate->open(); }  // a failed test must not leave the load waiting

  // A load of the model directory, returned once it holds the model set.
  std::future<RawReply> start_load() {
    load_request.set_model_directory(models.path().string());
    load_request.set_device("cpu");
    auto load = std::async(std::launch::async, [this] {
      return call("/orvane.ai.SegmentationService/LoadSegmentationModels", load_request);
    });
    gate->wait_for_arrival();
    return load;
  }

  // kStatusCalls status calls at once, each with `deadline`.
  std::vector<std::future<RawReply>> status_calls(std::chrono::milliseconds deadline) {
    std::vector<std::future<RawReply>> statuses;
    for (int i = 0; i < kStatusCalls; ++i) {
      statuses.push_back(std::async(std::launch::async, [this, deadline] {
        return call("/orvane.ai.SegmentationService/GetSegmentationStatus",
                    ai::GetSegmentationStatusRequest(), deadline);
      }));
    }
    return statuses;
  }

  // A load of `directory` with `deadline`, on a thread of its own.
  std::future<RawReply> load_of(const std::filesystem::path& directory,
                                std::chrono::milliseconds deadline) {
    ai::LoadSegmentationModelsRequest request;
    request.set_model_directory(directory.string());
    request.set_device("cpu");
    return std::async(std::launch::async, [this, request, deadline] {
      return call("/orvane.ai.SegmentationService/LoadSegmentationModels", request, deadline);
    });
  }

  RawReply call(const std::string& path, const google::protobuf::Message& request,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return server.call(path, {request.SerializeAsString()}, deadline);
  }

  std::shared_ptr<seg::testing::LoadGate> gate = std::make_shared<seg::testing::LoadGate>();
  ai::LoadSegmentationModelsRequest load_request;
  seg::testing::FakeModelSwitches switches;
  orvane::testing::TempDir models;
  runtime::Runtime runtime{runtime::RuntimeOptions{kRequestThreads}};
  std::shared_ptr<seg::SegmentationEngine> engine = std::make_shared<seg::SegmentationEngine>(
      std::make_shared<seg::testing::FakeBackend>(switches));
  InProcessServer server{[this] {
    auto routes = std::make_shared<RouteTable>();
    routes->mount(health::health_routes(runtime.executor()));
    routes->mount(segmentation_routes(
        std::make_shared<const SegmentationServer>(engine, runtime.blocking_pool()),
        runtime.executor()));
    return routes;
  }()};
};

template <typename Response>
Response parsed(const RawReply& reply) {
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  Response response;
  EXPECT_EQ(reply.messages.size(), 1U);
  if (!reply.messages.empty()) {
    EXPECT_TRUE(response.ParseFromString(reply.messages[0]));
  }
  return response;
}

TEST(SegmentationStatusDuringALoad, LeavesTheRequestThreadsFreeAndReportsWhatTheLoadLeft) {
  SlowLoadServer s;
  auto load = s.start_load();

  auto statuses = s.status_calls(std::chrono::seconds(20));
  // Give the status calls time to reach their handlers and wait there.
  EXPECT_EQ(statuses.front().wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Only the held load takes a pool thread; the status calls wait as parked completions.
  auto& pool = s.runtime.blocking_pool();
  EXPECT_EQ(testing::busy_threads_settled(pool, 1), 1U);

  struct Other {
    const char* path;
    const google::protobuf::Message& request;
  };
  const common::PingRequest ping;
  const common::GetVersionRequest version;
  const ai::EndSegmentationSessionRequest end;
  const Other others[] = {
      {"/common.HealthService/Ping", ping},
      {"/common.HealthService/GetVersion", version},
      {"/orvane.ai.SegmentationService/EndSegmentationSession", end},
  };
  for (const Other& other : others) {
    SCOPED_TRACE(other.path);
    const auto started = Clock::now();
    const RawReply reply = s.call(other.path, other.request, std::chrono::seconds(2));
    const auto took = Clock::now() - started;
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_LT(took, std::chrono::milliseconds(100));
  }
  for (auto& status : statuses) {
    EXPECT_EQ(status.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }

  s.gate->open();
  const auto loaded = parsed<ai::LoadSegmentationModelsResponse>(load.get());
  EXPECT_EQ(loaded.header().status(), ai::AI_STATUS_OK) << loaded.header().error_message();
  for (auto& status : statuses) {
    const auto response = parsed<ai::GetSegmentationStatusResponse>(status.get());
    EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK);
    EXPECT_TRUE(response.loaded());
    EXPECT_EQ(response.models_size(), 5);
  }
}

TEST(SegmentationStatusDuringALoad, CallsWhoseClientsLeaveStopWaiting) {
  SlowLoadServer s;
  auto load = s.start_load();

  auto statuses = s.status_calls(std::chrono::milliseconds(200));
  for (auto& status : statuses) {
    EXPECT_EQ(status.get().status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Their waits leave the model set's queue without the load letting go.
  const auto& queue = s.engine->model_set_queue();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (queue.waiting_count() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(queue.waiting_count(), 0U);
  EXPECT_TRUE(queue.writer_inside());

  s.gate->open();
  const auto loaded = parsed<ai::LoadSegmentationModelsResponse>(load.get());
  EXPECT_EQ(loaded.header().status(), ai::AI_STATUS_OK) << loaded.header().error_message();
}

void wait_for_empty_queue(const runtime::AsyncRwLock& queue) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (queue.waiting_count() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(queue.waiting_count(), 0U);
}

TEST(SegmentationLoadsWhoseClientsLeave, AreDroppedBeforeTheyRunAndTheBegunOneFinishes) {
  SlowLoadServer s;
  orvane::testing::TempDir other;
  seg::testing::write_set_files(other.path());
  auto load = s.start_load();  // holds the model set
  std::vector<std::future<RawReply>> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(
        s.load_of(i % 2 == 0 ? other.path() : s.models.path(), std::chrono::milliseconds(200)));
  }
  for (auto& call : flood) {
    EXPECT_EQ(call.get().status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  wait_for_empty_queue(s.engine->model_set_queue());

  s.gate->open();
  const auto loaded = parsed<ai::LoadSegmentationModelsResponse>(load.get());
  EXPECT_EQ(loaded.header().status(), ai::AI_STATUS_OK) << loaded.header().error_message();
  const int after_first = s.switches.loads.load();
  EXPECT_GT(after_first, 0);

  // Nothing of the flood runs after the load it waited behind: the set stays the first one.
  const auto started = Clock::now();
  const auto status = parsed<ai::GetSegmentationStatusResponse>(
      s.call("/orvane.ai.SegmentationService/GetSegmentationStatus",
             ai::GetSegmentationStatusRequest(), std::chrono::seconds(2)));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(status.model_directory(), s.models.path().string());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s.switches.loads.load(), after_first);
  EXPECT_EQ(s.engine->model_set_queue().waiting_count(), 0U);
}

TEST(SegmentationStartsWhoseClientsLeave, EndTheirSessionsAndFreeTheirPlaces) {
  SlowLoadServer s;
  s.gate->open();
  ASSERT_EQ(parsed<ai::LoadSegmentationModelsResponse>(s.start_load().get()).header().status(),
            ai::AI_STATUS_OK);
  ai::StartSegmentationSessionRequest start;
  start.set_width(8);
  start.set_height(8);
  start.set_rgb8_pixels(std::string(8 * 8 * 3, '\x40'));
  const std::string path = "/orvane.ai.SegmentationService/StartSegmentationSession";

  // The starts take turns at the encoder; the first one's encoding outlasts its client, and the
  // others leave while they wait for the encoder.
  s.switches.encode_delay_ms = 3000;
  std::vector<std::future<RawReply>> leaving;
  for (int i = 0; i < 4; ++i) {
    leaving.push_back(std::async(
        std::launch::async, [&] { return s.call(path, start, std::chrono::milliseconds(1500)); }));
  }
  for (auto& call : leaving) {
    EXPECT_EQ(call.get().status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Once the encoding is through, the session it opened is gone again.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  std::uint32_t open_sessions = 1;
  while (Clock::now() < deadline) {
    const auto status = parsed<ai::GetSegmentationStatusResponse>(
        s.call("/orvane.ai.SegmentationService/GetSegmentationStatus",
               ai::GetSegmentationStatusRequest()));
    open_sessions = status.session_count();
    if (s.switches.encodes.load() == 1 && open_sessions == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.switches.encodes.load(), 1) << "only the start that had begun encodes";
  EXPECT_EQ(open_sessions, 0U);

  s.switches.encode_delay_ms = 0;
  for (int i = 0; i < 4; ++i) {
    const auto started = parsed<ai::StartSegmentationSessionResponse>(s.call(path, start));
    EXPECT_EQ(started.header().status(), ai::AI_STATUS_OK) << started.header().error_message();
    EXPECT_FALSE(started.session_id().empty());
  }
}

}  // namespace
}  // namespace orvane::cortex::server::segmentation
