// The image-analysis service of the real program, called over gRPC as the editor calls it.

#include "ai_runtime.grpc.pb.h"
#include "image_analysis.grpc.pb.h"
#include "tests/support/service_process.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace orvane::cortex::testing {
namespace {

namespace ai = orvane::ai;
using namespace std::chrono_literals;

// The deadline counts from this moment, so a context is made just before its call. gRPC allows one
// call per context, and a context cannot be moved, hence the pointer.
std::unique_ptr<grpc::ClientContext> context_for(std::chrono::seconds deadline) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + deadline);
  return context;
}

ai::DescribeImageRequest describe(const std::string& request_id) {
  ai::DescribeImageRequest request;
  request.mutable_header()->set_request_id(request_id);
  request.set_image_bytes("\xFF\xD8\xFF\xE0 not really a JPEG");
  // The provider id is a single space, not a name; the first test expects such a request to be
  // answered by the provider "mock".
  request.set_provider_id(" ");
  request.mutable_rendition()->set_kind("thumbnail");
  return request;
}

// Checks one answered call, whose request id and rendition come back in the response, and then one
// refused call against the same running service.
TEST(ImageAnalysisE2e, TheShippedProgramDescribesWithTheMock) {
  ServiceProcess service({.binary = ORVANE_CORTEX_BINARY, .args = {}, .env = {}});
  auto stub = ai::ImageAnalysisService::NewStub(service.channel());
  ai::DescribeImageResponse response;
  auto context = context_for(20s);
  const grpc::Status status =
      stub->DescribeImage(context.get(), describe("e2e-describe"), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.header().request_id(), "e2e-describe");
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK);
  EXPECT_EQ(response.header().provider(), "mock");
  EXPECT_EQ(response.header().model_id(), "orvane-mock");
  EXPECT_EQ(response.result().caption(), "A mock caption describing the image.");
  EXPECT_EQ(response.rendition().kind(), "thumbnail");

  ai::DescribeImageRequest empty = describe("e2e-empty");
  empty.clear_image_bytes();
  auto empty_context = context_for(20s);
  // An empty image is refused through the gRPC status itself, unlike a cancelled task, which is
  // reported in the response header. The response still holds the first call's answer or whatever
  // gRPC left in it, so it is not checked.
  const grpc::Status refused = stub->DescribeImage(empty_context.get(), empty, &response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "image_bytes must not be empty");
}

// One thread blocks in DescribeImage while this one asks CancelTask to end it by request id. The
// cancelled call must still return an OK gRPC status, with the cancellation in its header and no
// result.
TEST(ImageAnalysisE2e, CancelTaskEndsARunningCall) {
  ServiceProcess service({.binary = ORVANE_DELAYMOCK_BINARY, .args = {}, .env = {}});
  auto analysis = ai::ImageAnalysisService::NewStub(service.channel());
  auto runtime = ai::AiRuntimeService::NewStub(service.channel());
  const auto started = std::chrono::steady_clock::now();
  // If an assertion below returns early, the future's destructor waits for this call to end, at
  // longest until its 50 s deadline. Being declared after the stub and the service, it does so
  // before they are destroyed.
  auto pending = std::async(std::launch::async, [&] {
    ai::DescribeImageResponse response;
    auto context = context_for(50s);
    const grpc::Status status =
        analysis->DescribeImage(context.get(), describe("e2e-cancel"), &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  });

  // The call is cancellable once it has registered; until then CancelTask finds nothing.
  bool cancelled = false;
  // With 20 ms between tries, 500 attempts give the call at least 10 s to register. The loop stops
  // at the first success, since the task is then cancelled.
  for (int attempt = 0; attempt < 500 && !cancelled; ++attempt) {
    ai::CancelTaskRequest cancel;
    cancel.set_request_id("e2e-cancel");
    ai::CancelTaskResponse answer;
    auto context = context_for(10s);
    ASSERT_TRUE(runtime->CancelTask(context.get(), cancel, &answer).ok());
    cancelled = answer.cancelled();
    if (!cancelled) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(cancelled);
  const ai::DescribeImageResponse response = pending.get();
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_CANCELLED);
  EXPECT_EQ(response.header().error_code(), ai::AI_ERROR_CANCELLED_BY_CLIENT);
  EXPECT_EQ(response.header().error_message(), "task cancelled by client");
  EXPECT_FALSE(response.has_result());
  // The bound lies below both the mock's one-minute delay and the call's own 50 s deadline, so
  // neither of those can be what ended the call in time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s)
      << "the delayed mock answers only after a minute";
}

}  // namespace
}  // namespace orvane::cortex::testing
