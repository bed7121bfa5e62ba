// The semantic service of the test build, called over gRPC as the editor calls it: the calls
// that need no model: input checks, limits, the service without a model and a preparation
// that fails.

#include "orvane/testing/temp_dir.h"
#include "tests/e2e/e2e_calls.h"
#include "tests/e2e/semantic_process.h"
#include "tests/support/raw_grpc_client.h"
#include "tests/support/test_profile_catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvane::cortex::testing {
namespace {

using grpc::StatusCode;
using namespace std::chrono_literals;
using orvane::testing::from_hex;
using orvane::testing::raw_call;
using orvane::testing::to_hex;

// The tests below match this text whole. It is 78 bytes long, which the expected V2 header spells
// out as 4E inside an outer length of 61 (97 bytes), so an edit that alters the length must change
// both numbers.
const std::string kNoModel =
    "no semantic model is active for the open project; activate a model in Settings";

TEST(SemanticServiceE2e, InputRefusalsAndTheRequestLimit) {
  // No model is configured here either, so these V1 refusals show that input is checked before the
  // model is needed.
  SemanticProcess service({"--max-message-bytes", "200000"});
  auto stub = service.semantic();

  // The rows cover the empty input, the case-sensitive prefix, the x separator, each number and
  // the length. In 2x2x2 the width is 2 and the height text is 2x2, which is no integer; 3x2 needs
  // 3 * 2 * 4 = 24 bytes, but rgba(2) holds 16.
  const struct {
    std::string bytes;
    std::string hint;
    std::string message;
  } images[] = {
      {"", "rgba8:1x1", "image_bytes must not be empty"},
      {rgba(2), "RGBA8:2x2", "image_format_hint must be rgba8:WxH"},
      {rgba(2), "rgba8:2*2", "image_format_hint must be rgba8:WxH"},
      {rgba(2), "rgba8:x2", "rgba8 width must be a positive integer"},
      {rgba(2), "rgba8:2x2x2", "rgba8 height must be a positive integer"},
      {rgba(2), "rgba8:0x2", "rgba8 width and height must be positive"},
      {rgba(2), "rgba8:3x2", "rgba8 byte length mismatch: expected 24, got 16"},
  };
  for (const auto& c : images) {
    grpc::ClientContext context;
    semantic::EmbedImageRequest request;
    request.set_image_bytes(c.bytes);
    request.set_image_format_hint(c.hint);
    semantic::EmbeddingResponse reply;
    auto status = stub->EmbedImage(&context, request, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT) << c.hint;
    EXPECT_EQ(status.error_message(), c.message);
  }
  {
    grpc::ClientContext context;
    semantic::EmbedTextRequest request;
    request.set_text(" \n ");
    semantic::EmbeddingResponse reply;
    auto status = stub->EmbedText(&context, request, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "text must not be empty");
  }
  for (const auto& [path, message] :
       {std::pair{"/semantic.SemanticService/EmbedTextBatch", "text batch must not be empty"},
        std::pair{"/semantic.SemanticService/EmbedImageBatch", "image batch must not be empty"}}) {
    // An empty payload is a valid protobuf message with its fields at their defaults, so the
    // handler sees a batch without items.
    auto reply = raw_call(service.channel(), path, {""});
    EXPECT_EQ(reply.status.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(reply.status.error_message(), message);
  }
  {
    // A request over the service's limit never reaches the handler.
    grpc::ClientContext context;
    semantic::EmbeddingResponse reply;
    // 256 * 256 pixels at 4 bytes each make 262144 bytes, over the 200000 set above.
    auto status = stub->EmbedImage(&context, image_request("big", 256), &reply);
    EXPECT_EQ(status.error_code(), StatusCode::OUT_OF_RANGE);
  }
}

TEST(SemanticServiceE2e, WithoutModelV1RefusesAndV2ReportsNotReady) {
  SemanticProcess service({});
  auto stub = service.semantic();
  {
    grpc::ClientContext context;
    semantic::GetRuntimeStatusResponse status;
    ASSERT_TRUE(stub->GetRuntimeStatus(&context, {}, &status).ok());
    EXPECT_EQ(status.state(), "model_unavailable");
    EXPECT_EQ(status.provider(), "no model");
    EXPECT_EQ(status.encoders_size(), 0);
  }
  {
    grpc::ClientContext context;
    semantic::EmbedTextRequest request;
    request.set_text("sky");
    semantic::EmbeddingResponse reply;
    auto status = stub->EmbedText(&context, request, &reply);
    // V1 reports the missing model as a failed call, with the operation's own prefix before the
    // shared text; V2 below answers OK and puts the text in the header.
    EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(),
              "failed to embed text: semantic model is unavailable: " + kNoModel);
  }
  {
    grpc::ClientContext context;
    semantic::EmbeddingResponse reply;
    auto status = stub->EmbedImage(&context, image_request("x", 2), &reply);
    EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(),
              "failed to embed image batch: semantic model is unavailable: " + kNoModel);
  }
  {
    grpc::ClientContext context;
    semantic::GetModelInfoResponse info;
    auto status = stub->GetModelInfo(&context, {}, &info);
    EXPECT_EQ(status.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), kNoModel);
  }
  // Every V2 call with the header {request_id "r", task_id "t"}: status OK and the
  // not-ready header, byte for byte.
  const std::string not_ready =
      "0A 61 0A 01 72 12 01 74 18 08 20 08 2A 4E " + to_hex(kNoModel) + " 32 05 6C 6F 63 61 6C";
  for (const char* method :
       {"EmbedTextV2", "EmbedImageV2", "EmbedTextBatchV2", "EmbedImageBatchV2"}) {
    // The same eight bytes serve four request types because each takes the header as field 1. They
    // hold no text, image or batch item, yet the answer is not-ready rather than an input refusal:
    // V2 reports the missing model first.
    auto reply = raw_call(service.channel(), std::string("/semantic.SemanticService/") + method,
                          {from_hex("0A 06 0A 01 72 12 01 74")});
    ASSERT_TRUE(reply.status.ok()) << method << ": " << reply.status.error_message();
    ASSERT_EQ(reply.messages.size(), 1u);
    EXPECT_EQ(to_hex(reply.messages[0]), not_ready) << method;
  }
  auto ping =
      raw_call(service.channel(), "/semantic.SemanticService/Ping", {from_hex("0A 03 61 62 63")});
  ASSERT_EQ(ping.messages.size(), 1u);
  // The reply repeats field 1 as sent (abc) and adds field 2, pong.
  EXPECT_EQ(to_hex(ping.messages[0]), "0A 03 61 62 63 12 04 70 6F 6E 67");
}

TEST(SemanticServiceE2e, FailedPreparationIsFinal) {
  // Declared before the service so that it is destroyed after it and the directory outlives the
  // process. It holds no model files, which makes the preparation fail.
  const orvane::testing::TempDir empty;
  SemanticProcess service({"--model-root", empty.path().string(), "--model-id",
                           std::string(kTestcatProfile), "--revision",
                           std::string(kTestcatRevision)});
  auto stub = service.semantic();
  // Each read makes its own context, as a ClientContext serves one call only. A fatal ASSERT would
  // not compile here, because it returns void from a lambda that returns a pair.
  auto status_state = [&] {
    grpc::ClientContext context;
    semantic::GetRuntimeStatusResponse status;
    EXPECT_TRUE(stub->GetRuntimeStatus(&context, {}, &status).ok());
    return std::pair{status.state(), status.provider()};
  };
  // Neither starting the service nor asking for its status prepares the model. The extra
  // parentheses keep the macro from splitting its argument at the pair's commas.
  EXPECT_EQ(status_state(),
            (std::pair<std::string, std::string>{"model_not_prepared", "not prepared"}));
  grpc::ClientContext context;
  semantic::EmbedTextRequestV2 request;
  request.set_text("sky");
  semantic::EmbeddingResponseV2 reply;
  // This first embed call sets off the preparation and gets its outcome. The failure travels in
  // the reply's header, so the gRPC status is still OK.
  ASSERT_TRUE(stub->EmbedTextV2(&context, request, &reply).ok());
  EXPECT_EQ(reply.header().status(), orvane::ai::AI_STATUS_PROVIDER_UNAVAILABLE);
  EXPECT_EQ(reply.header().error_code(), orvane::ai::AI_ERROR_MODEL_NOT_READY);
  EXPECT_NE(reply.header().error_message(), "");
  EXPECT_EQ(status_state(),
            (std::pair<std::string, std::string>{"model_unavailable", "unavailable"}));
}

}  // namespace
}  // namespace orvane::cortex::testing
