// A segmentation pool job that throws, through the real router: the call is answered in its
// response header with "segmentation task stopped: {reason}", and the failure is logged once,
// as a warning at the service's target that names the call by its method's task id.

#include "orvane/testing/temp_dir.h"
#include "runtime/runtime.h"
#include "segmentation.pb.h"
#include "server/segmentation/segmentation_header.h"
#include "server/segmentation/segmentation_routes.h"
#include "tests/service/segmentation/engine_fixture.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::cortex::server::segmentation {
namespace {

namespace ai = orvane::ai;
namespace seg = service::segmentation;
using orvane::testing::InProcessServer;
using orvane::testing::RawReply;

// A real router over a fake backend. Member order matters: the server's initializer reads the
// engine and the runtime, so both are declared above it, and being last it is destroyed first,
// while they still exist.
struct FailingJobServer {
  // Runs after the members are built, so the server already exists when the model files are
  // written. That is early enough, since no load is requested before a test makes its first call.
  FailingJobServer() { seg::testing::write_set_files(models.path()); }

  RawReply call(const std::string& method, const google::protobuf::Message& request) {
    return server.call("/orvane.ai.SegmentationService/" + method, {request.SerializeAsString()},
                       std::chrono::seconds(20));
  }

  // The request id matches the one in the load case of the table below, which the expected log
  // line quotes.
  ai::LoadSegmentationModelsRequest load_request() const {
    ai::LoadSegmentationModelsRequest request;
    request.mutable_header()->set_request_id("load-1");
    request.set_model_directory(models.path().string());
    request.set_device("cpu");
    return request;
  }

  seg::testing::FakeModelSwitches switches;
  orvane::testing::TempDir models;
  runtime::Runtime runtime{runtime::RuntimeOptions{2}};
  std::shared_ptr<seg::SegmentationEngine> engine = std::make_shared<seg::SegmentationEngine>(
      std::make_shared<seg::testing::FakeBackend>(switches));
  // The lambda is called on the spot and its result initializes the server. It reads members
  // through this, so moving the server above the engine or the runtime would use them before they
  // are built.
  InProcessServer server{[this] {
    auto routes = std::make_shared<RouteTable>();
    routes->mount(segmentation_routes(
        std::make_shared<const SegmentationServer>(engine, runtime.blocking_pool()),
        runtime.executor()));
    return routes;
  }()};
};

// The header of a reply whose message is a segmentation response.
ai::AiResponseHeader header_of(const RawReply& reply) {
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  ai::StartSegmentationSessionResponse response;  // every response has its header as field 1
  // The count is tested first, so messages[0] is not read from an empty reply. ADD_FAILURE does
  // not leave the function, hence the empty header returned for the caller to go on with.
  if (reply.messages.size() != 1 || !response.ParseFromString(reply.messages[0])) {
    ADD_FAILURE() << "no response message";
    return {};
  }
  return response.header();
}

TEST(SegmentationJobFailure, IsAnsweredInTheHeaderAndLoggedOnceWithItsTask) {
  struct Case {
    std::string method;
    std::string task_id;
    std::string request_id;
    // Whether a load has to succeed before the failing call, as starting a session needs models.
    bool loaded_first;
    std::function<void(seg::testing::FakeModelSwitches&)> fail;
    // Built from the server at hand, because a load request names that server's own temporary
    // model directory.
    std::function<std::unique_ptr<google::protobuf::Message>(const FailingJobServer&)> request;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"LoadSegmentationModels", "segmentation.load_models", "load-1", false,
       [](auto& switches) { switches.load_throws = true; },
       [](const FailingJobServer& s) {
         return std::make_unique<ai::LoadSegmentationModelsRequest>(s.load_request());
       },
       "the fake model load threw"},
      {"StartSegmentationSession", "segmentation.start_session", "start-1", true,
       [](auto& switches) { switches.encoder_throws = true; },
       [](const FailingJobServer&) {
         auto request = std::make_unique<ai::StartSegmentationSessionRequest>();
         request->mutable_header()->set_request_id("start-1");
         request->set_width(4);
         request->set_height(4);
         // Three bytes for each pixel: 4 * 4 * 3 = 48, which agrees with the width and height set
         // above.
         request->set_rgb8_pixels(std::string(4 * 4 * 3, '\x40'));
         return request;
       },
       "the fake encoder threw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A new server for each case keeps the switches and the loaded models of one case out of the
    // next.
    FailingJobServer s;
    if (c.loaded_first) {
      ASSERT_EQ(header_of(s.call("LoadSegmentationModels", s.load_request())).status(),
                ai::AI_STATUS_OK);
    }
    // Thrown only after the preparing load has succeeded, so the failure belongs to the call under
    // test.
    c.fail(s.switches);
    // Started after the preparing load, so what that load may log does not count towards the
    // single event expected below.
    logging::LogCapture capture;
    const auto header = header_of(s.call(c.method, *c.request(s)));
    EXPECT_EQ(header.status(), ai::AI_STATUS_INTERNAL);
    EXPECT_EQ(header.error_code(), ai::AI_ERROR_INTERNAL);
    EXPECT_EQ(header.task_id(), c.task_id);
    // The exception's own text follows the fixed prefix, for example "segmentation task stopped:
    // the fake encoder threw".
    EXPECT_EQ(header.error_message(), "segmentation task stopped: " + c.reason);
    const auto events = capture.events_for(kSegmentationLogTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_EQ(events[0].message, "segmentation request failed request_id=" + c.request_id +
                                     " task_id=" + c.task_id +
                                     " error=segmentation task stopped: " + c.reason);
  }
}

}  // namespace
}  // namespace orvane::cortex::server::segmentation
