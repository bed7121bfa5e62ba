// The semantic service of the test build, called over gRPC as the editor calls it.

#include "raw_grpc_client.h"
#include "service_process.h"
#include "test_profile_catalogue.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace orvane::cortex::testing {
namespace {

using grpc::StatusCode;
using namespace std::chrono_literals;
using orvane::testing::from_hex;
using orvane::testing::raw_call;
using orvane::testing::to_hex;

// Tests expect this text in three forms: alone from GetModelInfo, behind a prefix from the V1
// embed calls, and as bytes inside the V2 header.
const std::string kNoModel =
    "no semantic model is active for the open project; activate a model in Settings";

// Four bytes per pixel, all set to the same value: rgba(2) is 2 * 2 * 4 = 16 bytes. The cast comes
// first so that the product is computed in size_t.
std::string rgba(std::uint32_t side, char value = 40) {
  return std::string(static_cast<std::size_t>(side) * side * 4, value);
}

template <typename Repeated>
double length_of(const Repeated& values) {
  // Summed in double so that rounding over 512 float squares stays far below the 1e-4 tolerance
  // used by the caller.
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * v;
  return std::sqrt(sum);
}

// Works for V1 and V2 replies and for single batch items, which share these accessors. A failed
// ASSERT leaves only this helper; the calling test carries on.
template <typename Reply>
void expect_unit_vector(const Reply& reply) {
  EXPECT_EQ(reply.dimension(), 512u);
  ASSERT_EQ(reply.embedding_size(), 512);
  EXPECT_NEAR(length_of(reply.embedding()), 1.0, 1e-4);
}

// Builds the hint from the same side as the bytes, because the service refuses a mismatch: side 32
// gives 4096 bytes and "rgba8:32x32".
semantic::EmbedImageRequest image_request(std::string id, std::uint32_t side = 32) {
  semantic::EmbedImageRequest request;
  request.set_request_id(std::move(id));
  request.set_image_bytes(rgba(side));
  request.set_image_format_hint("rgba8:" + std::to_string(side) + "x" + std::to_string(side));
  return request;
}

// EmbedImage calls in flight together on one completion queue.
class ImageCalls {
 public:
  // Starts all calls without waiting for a reply, so they can overlap at the service. The vector
  // gets its full size up front, since gRPC keeps pointers into each Call until it completes and
  // growing the vector would move them.
  ImageCalls(semantic::SemanticService::Stub& stub, int count,
             std::chrono::milliseconds deadline = 60s)
      : calls_(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      auto& call = calls_[static_cast<std::size_t>(i)];
      // Set before the call starts, because gRPC takes the deadline from the context at that
      // point. Each call counts its deadline from its own start.
      call.context.set_deadline(std::chrono::system_clock::now() + deadline);
      call.reader = stub.AsyncEmbedImage(&call.context, image_request(std::to_string(i)), &queue_);
      // Only registers where the reply and status go. They may be read once this call's tag has
      // come out of the queue.
      call.reader->Finish(&call.reply, &call.status, &call);
    }
  }
  struct Call {
    grpc::ClientContext context;
    semantic::EmbeddingResponse reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<semantic::EmbeddingResponse>> reader;
  };
  // Blocks until one completion per call has been taken, so every reply and status is filled in on
  // return. Call it once per object: a second round would wait for completions that no longer
  // come.
  std::vector<Call>& finish() {
    void* tag = nullptr;
    bool ok = false;
    // The count is tested first, so Next is not called again after the last completion, where it
    // would block. Tag and ok are not needed, as each outcome is in the call's own status.
    for (std::size_t done = 0; done < calls_.size() && queue_.Next(&tag, &ok); ++done) {
    }
    return calls_;
  }
  // gRPC requires a completion queue to be shut down and drained before it is destroyed. If
  // finish() was not called, the loop waits here for the outstanding calls, whose buffers must
  // stay alive until then.
  ~ImageCalls() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

 private:
  // Declared before calls_, so the calls and their readers are destroyed first and the queue they
  // refer to last.
  grpc::CompletionQueue queue_;
  std::vector<Call> calls_;
};

// The blocks share one service process and depend on their order: the first must see the model
// before anything has prepared it, and the last sees the state left by the calls between.
TEST(SemanticServiceE2e, EmbedsTextsAndImagesWithUnitVectors) {
  InstalledTestcatModel model;
  ServiceProcess service(model.args());
  auto stub = service.semantic();

  {
    // Each call gets a context of its own, because a ClientContext cannot be reused for a second
    // call.
    grpc::ClientContext context;
    semantic::GetRuntimeStatusResponse status;
    ASSERT_TRUE(stub->GetRuntimeStatus(&context, {}, &status).ok());
    EXPECT_EQ(status.state(), "model_not_prepared");
    EXPECT_EQ(status.provider(), "not prepared");
    EXPECT_EQ(status.encoders_size(), 0);
    EXPECT_EQ(status.image_batch_cap(), 512u);
    EXPECT_EQ(status.image_batch_wait_ms(), 25u);
  }
  {
    grpc::ClientContext context;
    semantic::EmbedTextRequest request;
    request.set_request_id("t-1");
    request.set_text("a red car");
    semantic::EmbeddingResponse reply;
    ASSERT_TRUE(stub->EmbedText(&context, request, &reply).ok());
    EXPECT_EQ(reply.request_id(), "t-1");
    // Without a model_name in the request the reply carries the model's repo; the image call below
    // sets a label and gets that label back.
    EXPECT_EQ(reply.model_name(), kTestcatRepo);
    expect_unit_vector(reply);
  }
  {
    grpc::ClientContext context;
    semantic::EmbeddingResponse reply;
    auto request = image_request("i-1");
    request.set_model_name("editor label");
    ASSERT_TRUE(stub->EmbedImage(&context, request, &reply).ok());
    EXPECT_EQ(reply.request_id(), "i-1");
    EXPECT_EQ(reply.model_name(), "editor label");
    expect_unit_vector(reply);
  }
  {
    grpc::ClientContext context;
    semantic::EmbedTextBatchRequest request;
    request.add_items()->set_text("sky");
    // A blank text fails only its own item: the call succeeds, the error sits at index 1, and the
    // neighbours still get vectors at their original positions.
    request.add_items()->set_text("\t");
    request.add_items()->set_text("dog");
    semantic::EmbeddingBatchResponse reply;
    ASSERT_TRUE(stub->EmbedTextBatch(&context, request, &reply).ok());
    ASSERT_EQ(reply.items_size(), 3);
    expect_unit_vector(reply.items(0));
    EXPECT_EQ(reply.items(1).error(), "text must not be empty");
    expect_unit_vector(reply.items(2));
  }
  {
    // Sides 8 and 300 lie on either side of the image size of 256 that GetModelInfo reports below;
    // both must still give 512 values.
    grpc::ClientContext context;
    semantic::EmbedImageBatchRequest request;
    *request.add_items() = image_request("a", 8);
    *request.add_items() = image_request("b", 300);
    semantic::EmbeddingBatchResponse reply;
    ASSERT_TRUE(stub->EmbedImageBatch(&context, request, &reply).ok());
    ASSERT_EQ(reply.items_size(), 2);
    expect_unit_vector(reply.items(0));
    expect_unit_vector(reply.items(1));
  }
  {
    grpc::ClientContext context;
    semantic::EmbedTextRequestV2 request;
    // V2 moves the ids into a header, which the reply echoes along with the outcome, the provider
    // and the model.
    request.mutable_header()->set_request_id("v2");
    request.mutable_header()->set_task_id("semantic.embed_text");
    request.set_text("beach");
    semantic::EmbeddingResponseV2 reply;
    ASSERT_TRUE(stub->EmbedTextV2(&context, request, &reply).ok());
    EXPECT_EQ(reply.header().request_id(), "v2");
    EXPECT_EQ(reply.header().task_id(), "semantic.embed_text");
    EXPECT_EQ(reply.header().status(), orvane::ai::AI_STATUS_OK);
    EXPECT_EQ(reply.header().provider(), "local");
    EXPECT_EQ(reply.header().model_id(), kTestcatRepo);
    expect_unit_vector(reply);
  }
  {
    grpc::ClientContext context;
    semantic::EmbedImageRequestV2 request;
    // No header is set here, and the call must still succeed with an OK status in the reply
    // header.
    request.set_image_bytes(rgba(16));
    request.set_image_format_hint("rgba8:16x16");
    semantic::EmbeddingResponseV2 reply;
    ASSERT_TRUE(stub->EmbedImageV2(&context, request, &reply).ok());
    EXPECT_EQ(reply.header().status(), orvane::ai::AI_STATUS_OK);
    expect_unit_vector(reply);
  }
  {
    grpc::ClientContext context;
    semantic::EmbedTextBatchRequestV2 request;
    auto& item = *request.add_items();
    item.set_request_id("file-1");
    item.set_text("mountain");
    semantic::EmbeddingBatchResponseV2 reply;
    ASSERT_TRUE(stub->EmbedTextBatchV2(&context, request, &reply).ok());
    // The batch header names no model, even though its items were embedded; ids are echoed on each
    // item instead.
    EXPECT_EQ(reply.header().model_id(), "");
    ASSERT_EQ(reply.items_size(), 1);
    EXPECT_EQ(reply.items(0).request_id(), "file-1");
    expect_unit_vector(reply.items(0));
  }
  {
    grpc::ClientContext context;
    semantic::EmbedImageBatchRequestV2 request;
    auto& item = *request.add_items();
    item.set_request_id("file-2");
    item.set_image_bytes(rgba(4));
    item.set_image_format_hint("rgba8:4x4");
    semantic::EmbeddingBatchResponseV2 reply;
    ASSERT_TRUE(stub->EmbedImageBatchV2(&context, request, &reply).ok());
    ASSERT_EQ(reply.items_size(), 1);
    expect_unit_vector(reply.items(0));
  }
  {
    grpc::ClientContext context;
    semantic::GetModelInfoResponse info;
    ASSERT_TRUE(stub->GetModelInfo(&context, {}, &info).ok());
    EXPECT_EQ(info.profile_id(), kTestcatProfile);
    EXPECT_EQ(info.model_id(), kTestcatRepo);
    EXPECT_EQ(info.revision(), kTestcatRevision);
    EXPECT_EQ(info.embedding_dimension(), 512u);
    EXPECT_EQ(info.image_size(), 256u);
    EXPECT_EQ(info.language(), "en");
    EXPECT_EQ(info.embedding_transform(), "l2_normalize");
    // Compared with the installed directory itself, so the service has to report the root it was
    // started with.
    EXPECT_EQ(info.model_root(), model.root().string());
    EXPECT_EQ(info.prototype_config_hash(), "");
  }
  {
    grpc::ClientContext context;
    semantic::GetRuntimeStatusResponse status;
    ASSERT_TRUE(stub->GetRuntimeStatus(&context, {}, &status).ok());
    EXPECT_EQ(status.state(), "ready");
    // An ASSERT, because the lines below index both entries. The order is fixed too: text first,
    // then image.
    ASSERT_EQ(status.encoders_size(), 2);
    EXPECT_EQ(status.encoders(0).encoder(), "text");
    EXPECT_TRUE(status.encoders(0).loaded());
    EXPECT_EQ(status.encoders(1).encoder(), "image");
  }
}

TEST(SemanticServiceE2e, InputRefusalsAndLimits) {
  InstalledTestcatModel model;
  auto args = model.args();
  // Low enough for the two oversized cases at the end to cross it, yet far above what the small
  // requests before them need.
  args.insert(args.end(), {"--max-message-bytes", "200000"});
  ServiceProcess service(args);
  auto stub = service.semantic();

  // Each row stops at a different check. "2*2" has no separator, so the form is wrong; "x2" has
  // one but no width; "2x2x2" splits at the first x, which leaves "2x2" as a bad height. For 3x2
  // the service expects 3 * 2 * 4 = 24 bytes and gets 16.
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
    // Whitespace alone counts as empty. The wording equals the item error in a text batch, but
    // here it fails the whole call.
    request.set_text(" \n ");
    semantic::EmbeddingResponse reply;
    auto status = stub->EmbedText(&context, request, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "text must not be empty");
  }
  for (const auto& [path, message] :
       {std::pair{"/semantic.SemanticService/EmbedTextBatch", "text batch must not be empty"},
        std::pair{"/semantic.SemanticService/EmbedImageBatch", "image batch must not be empty"}}) {
    // Raw calls let one loop cover both methods although their request types differ.
    auto reply = raw_call(service.channel(), path, {""});
    EXPECT_EQ(reply.status.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(reply.status.error_message(), message);
  }
  {
    // A request over the service's limit never reaches the handler.
    grpc::ClientContext context;
    semantic::EmbeddingResponse reply;
    // Side 256 makes 256 * 256 * 4 = 262144 image bytes, over the limit of 200000 before any other
    // field is counted.
    auto status = stub->EmbedImage(&context, image_request("big", 256), &reply);
    EXPECT_EQ(status.error_code(), StatusCode::OUT_OF_RANGE);
  }
  {
    // So does a reply: 100 vectors of 512 values need more than 200000 bytes.
    grpc::ClientContext context;
    semantic::EmbedTextBatchRequest request;
    // The values alone take 100 * 512 * 4 = 204800 bytes as floats, while the request with its
    // short words stays far below the limit.
    for (int i = 0; i < 100; ++i) request.add_items()->set_text("word " + std::to_string(i));
    semantic::EmbeddingBatchResponse reply;
    auto status = stub->EmbedTextBatch(&context, request, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::OUT_OF_RANGE);
  }
}

TEST(SemanticServiceE2e, ImageCallsWithinTheWaitFormOneBatchEvenWhenOneIsAbandoned) {
  InstalledTestcatModel model;
  auto args = model.args();
  // Must be well above the 50 ms deadline used below, so that the abandoned call expires while its
  // batch is still open.
  args.insert(args.end(), {"--batch-wait-ms", "400"});
  ServiceProcess service(args);
  auto stub = service.semantic();
  {
    // Prepares the model first, so the batch below waits for nothing else.
    grpc::ClientContext context;
    semantic::GetModelInfoResponse info;
    ASSERT_TRUE(stub->GetModelInfo(&context, {}, &info).ok());
  }
  // Sent first with the short deadline; the second call has the default 60 s and joins the same
  // 400 ms wait.
  ImageCalls abandoned(*stub, 1, 50ms);
  ImageCalls kept(*stub, 1);
  // Returns after about 50 ms, when the deadline passes, and leaves the other call still waiting
  // for its batch.
  auto& gone = abandoned.finish();
  EXPECT_EQ(gone[0].status.error_code(), StatusCode::DEADLINE_EXCEEDED);
  auto& answered = kept.finish();
  ASSERT_TRUE(answered[0].status.ok()) << answered[0].status.error_message();
  expect_unit_vector(answered[0].reply);
  // One batch of two: the abandoned image keeps its place in the batch, and the remaining caller
  // still gets its vector.
  EXPECT_EQ(service.wait_for_batched_images(2, 5s), (std::vector<std::size_t>{2}));
}

TEST(SemanticServiceE2e, ZeroWaitGivesBatchesOfOne) {
  InstalledTestcatModel model;
  auto args = model.args();
  args.insert(args.end(), {"--batch-wait-ms", "0"});
  ServiceProcess service(args);
  auto stub = service.semantic();
  ImageCalls calls(*stub, 6);
  for (auto& call : calls.finish()) EXPECT_TRUE(call.status.ok()) << call.status.error_message();
  // The parentheses matter: this is six elements of value 1, so six calls gave six batches,
  // whereas braces would make a list of two numbers.
  EXPECT_EQ(service.wait_for_batched_images(6, 5s), std::vector<std::size_t>(6, 1));
}

TEST(SemanticServiceE2e, ABurstIsSplitAtTheBatchCap) {
  InstalledTestcatModel model;
  ServiceProcess service(model.args());
  auto stub = service.semantic();
  // More than the cap of 512 reported by GetRuntimeStatus, so a single batch cannot hold them all.
  ImageCalls calls(*stub, 600);
  int answered = 0;
  for (auto& call : calls.finish()) {
    if (call.status.ok() && call.reply.dimension() == 512) ++answered;
  }
  EXPECT_EQ(answered, 600);
  // Where the burst is split depends on arrival times, so the exact sizes are not fixed. The
  // checks are at least two batches, none above 512, and a sum of 600, which rules out lost or
  // repeated images.
  const auto sizes = service.wait_for_batched_images(600, 10s);
  EXPECT_GE(sizes.size(), 2u);
  for (auto size : sizes) EXPECT_LE(size, 512u);
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), 600u);
}

TEST(SemanticServiceE2e, WithoutModelV1RefusesAndV2ReportsNotReady) {
  ServiceProcess service({});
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
    // V1 replies have no header for a failure, so it comes back as a gRPC error with the reason
    // appended to a prefix that names the operation.
    auto status = stub->EmbedText(&context, request, &reply);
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
    // The same cause has another code here, and the reason stands without a prefix.
    EXPECT_EQ(status.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), kNoModel);
  }
  // Every V2 call with the header {request_id "r", task_id "t"}: status OK and the
  // not-ready header, byte for byte.
  const std::string not_ready =
      "0A 61 0A 01 72 12 01 74 18 08 20 08 2A 4E " + to_hex(kNoModel) + " 32 05 6C 6F 63 61 6C";
  // One request serves all four methods because their header sits in the same field. It holds no
  // text, image or items, so not-ready must be answered ahead of any complaint about input. In the
  // expected bytes 4E is the 78-byte length of kNoModel, and 61 is the whole header: 3 + 3 + 2 + 2
  // + 80 + 7 = 97 bytes. Rewording the message changes both.
  for (const char* method : {"EmbedTextV2", "EmbedImageV2", "EmbedTextBatchV2", "EmbedImageBatchV2"}) {
    auto reply = raw_call(service.channel(), std::string("/semantic.SemanticService/") + method,
                          {from_hex("0A 06 0A 01 72 12 01 74")});
    ASSERT_TRUE(reply.status.ok()) << method << ": " << reply.status.error_message();
    ASSERT_EQ(reply.messages.size(), 1u);
    EXPECT_EQ(to_hex(reply.messages[0]), not_ready) << method;
  }
  auto ping = raw_call(service.channel(), "/semantic.SemanticService/Ping", {from_hex("0A 03 61 62 63")});
  ASSERT_EQ(ping.messages.size(), 1u);
  // Ping answers without a model: the reply starts with the request's own five bytes and adds a
  // second field.
  EXPECT_EQ(to_hex(ping.messages[0]), "0A 03 61 62 63 12 04 70 6F 6E 67");
}

TEST(SemanticServiceE2e, FailedPreparationIsFinal) {
  const auto empty = fresh_temp_dir();
  // The arguments name a proper profile and revision but point at an empty directory, so the
  // service starts normally and fails only when it tries to load the model.
  ServiceProcess service({"--model-root", empty.string(), "--model-id", std::string(kTestcatProfile),
                          "--revision", std::string(kTestcatRevision)});
  auto stub = service.semantic();
  // Makes a new context on every use, so the state can be asked for repeatedly. EXPECT is used
  // because ASSERT cannot leave a lambda that returns a value.
  auto status_state = [&] {
    grpc::ClientContext context;
    semantic::GetRuntimeStatusResponse status;
    EXPECT_TRUE(stub->GetRuntimeStatus(&context, {}, &status).ok());
    return std::pair{status.state(), status.provider()};
  };
  // Asking for the status does not start the preparation; the embed call below is what triggers
  // it.
  EXPECT_EQ(status_state(), (std::pair<std::string, std::string>{"model_not_prepared", "not prepared"}));
  grpc::ClientContext context;
  semantic::EmbedTextRequestV2 request;
  request.set_text("sky");
  semantic::EmbeddingResponseV2 reply;
  // The call itself succeeds, since V2 reports the failed preparation in the reply header.
  ASSERT_TRUE(stub->EmbedTextV2(&context, request, &reply).ok());
  EXPECT_EQ(reply.header().status(), orvane::ai::AI_STATUS_PROVIDER_UNAVAILABLE);
  EXPECT_EQ(reply.header().error_code(), orvane::ai::AI_ERROR_MODEL_NOT_READY);
  EXPECT_NE(reply.header().error_message(), "");
  // The state does not fall back to model_not_prepared after the failure, and the provider changes
  // with it.
  EXPECT_EQ(status_state(), (std::pair<std::string, std::string>{"model_unavailable", "unavailable"}));
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace orvane::cortex::testing
