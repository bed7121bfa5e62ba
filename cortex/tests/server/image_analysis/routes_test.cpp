// The service's routes behind the real router on loopback: paths, the 4 MiB request limit,
// the input-check statuses and a client that goes away while its call waits.

#include "tests/server/image_analysis/handler_fixture.h"

#include "server/image_analysis/image_analysis_routes.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orvane::cortex::server::image_analysis::testing {
namespace {

namespace ai = orvane::ai;
using orvane::testing::expect_status;
using orvane::testing::InProcessServer;
using orvane::testing::RawReply;

// Puts the same handlers behind the router on loopback. The base is built first, so the runtime
// and the providers exist when the routes are made, and the loopback server is destroyed before
// them.
struct RoutedFixture : HandlerFixture {
  InProcessServer server_on_loopback{[this] {
    auto routes = std::make_shared<RouteTable>();
    // The deleter does nothing because the server lives inside the base's optional. An ordinary
    // shared_ptr would try to delete an object that it does not own.
    routes->mount(image_analysis_routes(
        std::shared_ptr<const ImageAnalysisServer>(&serve(), [](auto*) {}), runtime.executor()));
    return routes;
  }()};

  // Hides the base's call(): requests here are serialized and go through the router, and the reply
  // holds raw bytes and a gRPC status.
  RawReply call(const std::string& method, const google::protobuf::Message& request,
                std::chrono::milliseconds deadline = 20s) {
    return server_on_loopback.call("/orvane.ai.ImageAnalysisService/" + method,
                                   {request.SerializeAsString()}, deadline);
  }
};

// A request of exactly `size` bytes: the image field's key, a four-byte length and the image.
ai::DescribeImageRequest describe_of_size(std::size_t size) {
  ai::DescribeImageRequest request;
  // For 4194304 the image has 4194299 bytes. Its length takes a four-byte varint, as do lengths
  // from 2097152 to 268435455; a much smaller size would make the request shorter than asked.
  request.set_image_bytes(std::string(size - 5, 'i'));
  return request;
}

TEST(ImageAnalysisRoutes, RequestsUpToFourMebibytesReachTheHandler) {
  RoutedFixture fx;
  logging::LogCapture capture;
  const auto at_limit = describe_of_size(4194304);
  // Confirms the arithmetic of the helper, since the test means nothing if the request is not
  // exactly at the limit.
  ASSERT_EQ(at_limit.ByteSizeLong(), 4194304u);
  RawReply reply = fx.call("DescribeImage", at_limit);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ai::DescribeImageResponse response;
  ASSERT_EQ(reply.messages.size(), 1u);
  ASSERT_TRUE(response.ParseFromString(reply.messages[0]));
  EXPECT_EQ(response.result().caption(), "A mock caption describing the image.");

  // The served request has logged its own line, which would otherwise make the emptiness check
  // below fail.
  capture.clear();
  // One byte more than the request that was just served.
  reply = fx.call("DescribeImage", describe_of_size(4194305));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_TRUE(capture.messages_for(kImageAnalysisLogTarget).empty()) << "the handler must not run";
}

TEST(ImageAnalysisRoutes, PathsAndStatuses) {
  RoutedFixture fx;
  ai::DescribeImageRequest empty_image;
  expect_status(fx.call("DescribeImage", empty_image), grpc::StatusCode::INVALID_ARGUMENT,
                "image_bytes must not be empty");
  // The method name differs only in the case of its first letter, so paths are matched exactly.
  expect_status(fx.call("describeImage", empty_image), grpc::StatusCode::UNIMPLEMENTED, "");
  ai::ListModelsRequest list;
  list.set_provider_id("nobody");
  RawReply reply = fx.call("ListModels", list);
  // The call itself succeeds at the gRPC level; the unknown provider appears only in the response
  // header.
  ASSERT_TRUE(reply.status.ok());
  ai::ListModelsResponse models;
  ASSERT_TRUE(models.ParseFromString(reply.messages.at(0)));
  EXPECT_EQ(models.header().status(), ai::AI_STATUS_UNSUPPORTED_TASK);
  for (const char* method :
       {"DescribeImage", "ScoreImage", "AnalyzeImage", "BatchAnalyzeImage", "ListModels"}) {
    // The empty list sends no message at all, which is different from sending one message of zero
    // bytes.
    expect_status(
        fx.server_on_loopback.call(std::string("/orvane.ai.ImageAnalysisService/") + method, {}),
        grpc::StatusCode::INTERNAL, "Missing request message.");
  }
}

TEST(ImageAnalysisRoutes, AClientThatGoesAwayAbandonsItsCall) {
  RoutedFixture fx;
  // The provider cannot finish within the test, so only the client's 300 ms deadline can end the
  // call.
  fx.scripted->wait = 1h;
  logging::LogCapture capture;
  ai::DescribeImageRequest request;
  request.mutable_header()->set_request_id("left");
  request.set_image_bytes("x");
  request.set_provider_id("scripted");
  const RawReply reply = fx.call("DescribeImage", request, 300ms);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The client has its reply before the server side has unwound, so the counter is polled, for
  // about two seconds at most.
  for (int i = 0; i < 200 && fx.scripted->abandoned == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fx.scripted->abandoned, 1) << "the provider stops at its wait";
  // The registration ends as the abandoned handler unwinds, a moment after the provider stops.
  for (int i = 0; i < 200 && fx.registry->registered("left") != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fx.registry->registered("left"), 0u);
  // Leaves time for a late warning to arrive; reading the capture at once could miss it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.messages_for(kImageAnalysisLogTarget),
            std::vector<std::string>{"received DescribeImage request"})
      << "nothing is logged for an abandoned call";
}

}  // namespace
}  // namespace orvane::cortex::server::image_analysis::testing
