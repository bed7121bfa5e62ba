// The semantic service of the test build, called over gRPC as the editor calls it: embeddings
// from the tiny generated model, unit-length, single and batched, V1 and V2, and the
// image batch worker's batches.

#include "tests/e2e/e2e_calls.h"
#include "tests/e2e/semantic_process.h"
#include "tests/support/raw_grpc_client.h"
#include "tests/support/test_profile_catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <numeric>
#include <thread>

namespace orvane::cortex::testing {
namespace {

using grpc::StatusCode;
using namespace std::chrono_literals;

TEST(SemanticServiceE2e, EmbedsTextsAndImagesWithUnitVectors) {
  InstalledTestcatModel model;
  SemanticProcess service(model.args());
  auto stub = service.semantic();

  {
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
    EXPECT_EQ(info.model_root(), model.root().string());
    EXPECT_EQ(info.prototype_config_hash(), "");
  }
  {
    grpc::ClientContext context;
    semantic::GetRuntimeStatusResponse status;
    ASSERT_TRUE(stub->GetRuntimeStatus(&context, {}, &status).ok());
    EXPECT_EQ(status.state(), "ready");
    ASSERT_EQ(status.encoders_size(), 2);
    EXPECT_EQ(status.encoders(0).encoder(), "text");
    EXPECT_TRUE(status.encoders(0).loaded());
    EXPECT_EQ(status.encoders(1).encoder(), "image");
  }
}

// Megabytes of digits are tokenized only as far as the context uses them, and outside the
// text session, so an ordinary text sent meanwhile is answered at once.
// ORVANE_E2E_DIGIT_MIB sets the size by hand (up to 15).
TEST(SemanticServiceE2e, AHugeDigitTextAnswersQuicklyAndLeavesOthersPrompt) {
  InstalledTestcatModel model;
  SemanticProcess service(model.args());
  const auto embed = [&](const std::string& text) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 120s);
    semantic::EmbedTextRequest request;
    request.set_text(text);
    semantic::EmbeddingResponse reply;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(service.semantic()->EmbedText(&context, request, &reply).ok());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  embed("a red car");  // loads the model
  const char* mib_text = std::getenv("ORVANE_E2E_DIGIT_MIB");
  const std::size_t mib = mib_text ? std::strtoul(mib_text, nullptr, 10) : 4;
  const std::string digits(mib * 1024 * 1024, '7');
  auto huge = std::async(std::launch::async, [&] { return embed(digits); });
  std::this_thread::sleep_for(20ms);
  const double ordinary = embed("a blue boat");
  const double huge_seconds = huge.get();
  EXPECT_LT(huge_seconds, 5.0);
  EXPECT_LT(ordinary, 2.0);
  std::printf("EmbedText of %zu MiB of digits: %.3f s; an ordinary EmbedText alongside: %.3f s\n",
              mib, huge_seconds, ordinary);
}

TEST(SemanticServiceE2e, AReplyOverTheLimitIsNotSent) {
  InstalledTestcatModel model;
  SemanticProcess service(model.args({"--max-message-bytes", "200000"}));
  // 100 vectors of 512 values need more than 200000 bytes.
  grpc::ClientContext context;
  semantic::EmbedTextBatchRequest request;
  for (int i = 0; i < 100; ++i) request.add_items()->set_text("word " + std::to_string(i));
  semantic::EmbeddingBatchResponse reply;
  auto status = service.semantic()->EmbedTextBatch(&context, request, &reply);
  EXPECT_EQ(status.error_code(), StatusCode::OUT_OF_RANGE);
}

// Prepares the model, so that what follows waits for nothing else.
void prepare_model(semantic::SemanticService::Stub& stub) {
  grpc::ClientContext context;
  semantic::GetModelInfoResponse info;
  ASSERT_TRUE(stub.GetModelInfo(&context, {}, &info).ok());
}

// The log line of images dropped from their batch because their clients left.
std::string dropped_line(int images) {
  return "[SemanticService]: dropped " + std::to_string(images) + " image(s) whose client left";
}

bool wait_for_output(const SemanticProcess& service, const std::string& text,
                     std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (service.output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A call whose client left while its image waited for the batch is not embedded; the call that
// stayed is, in the same batch.
TEST(SemanticServiceE2e, AnImageWhoseClientLeftIsDroppedFromItsBatch) {
  InstalledTestcatModel model;
  SemanticProcess service(model.args({"--batch-wait-ms", "400"}));
  auto stub = service.semantic();
  prepare_model(*stub);
  ImageCalls abandoned(*stub, 1, 50ms);
  ImageCalls kept(*stub, 1);
  auto& gone = abandoned.finish();
  EXPECT_EQ(gone[0].status.error_code(), StatusCode::DEADLINE_EXCEEDED);
  auto& answered = kept.finish();
  ASSERT_TRUE(answered[0].status.ok()) << answered[0].status.error_message();
  expect_unit_vector(answered[0].reply);
  EXPECT_EQ(service.wait_for_batched_images(1, 5s), (std::vector<std::size_t>{1}));
  EXPECT_NE(service.output().find(dropped_line(1)), std::string::npos) << service.output();
}

// Calls that give up before the batch wait is over leave nothing to embed.
TEST(SemanticServiceE2e, CallsThatLeaveBehindTheBatchWaitAreNeverEmbedded) {
  InstalledTestcatModel model;
  SemanticProcess service(model.args({"--batch-wait-ms", "2000"}));
  auto stub = service.semantic();
  prepare_model(*stub);
  ImageCalls calls(*stub, 16, 500ms);
  for (auto& call : calls.finish()) {
    EXPECT_EQ(call.status.error_code(), StatusCode::DEADLINE_EXCEEDED);
  }
  EXPECT_TRUE(wait_for_output(service, dropped_line(16), 5s)) << service.output();
  EXPECT_TRUE(service.image_batch_sizes().empty()) << "an abandoned image was embedded";
}

// A stream of calls that each give up within 20 ms, with the encoder unloaded after every
// request: none of their images is embedded (so none loads the encoder), and a caller who waits
// is answered at once. ORVANE_E2E_ABANDONED_CALLS sets their number (default 60). The batch
// wait is long beside the calls' spacing, so that whatever the machine's load does to that
// spacing, only a call that came in the last 20 ms before a batch is handed over can still be
// there: one per batch at most.
TEST(SemanticServiceE2e, CallsThatLeaveDoNotStarveACallerWhoWaits) {
  InstalledTestcatModel model;
  SemanticProcess service(
      model.args({"--vision-idle-unload-seconds", "0", "--batch-wait-ms", "1000"}));
  auto stub = service.semantic();
  prepare_model(*stub);
  const char* count_text = std::getenv("ORVANE_E2E_ABANDONED_CALLS");
  const int count = count_text ? std::atoi(count_text) : 60;
  std::vector<std::unique_ptr<ImageCalls>> leaving;
  for (int i = 0; i < count; ++i) {
    leaving.push_back(std::make_unique<ImageCalls>(*stub, 1, 20ms));
    std::this_thread::sleep_for(30ms);
  }
  for (auto& call : leaving) call->finish();
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 3s);
  semantic::EmbeddingResponse reply;
  const auto started = std::chrono::steady_clock::now();
  const auto status = stub->EmbedImage(&context, image_request("victim", 64), &reply);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(status.ok()) << status.error_message();
  expect_unit_vector(reply);
  EXPECT_LT(seconds, 3.0);
  // The images of the calls that left are dropped; on a loaded machine a client's deadline may
  // pass a moment after its batch started, so a few may still be embedded.
  const auto sizes = service.image_batch_sizes();
  const auto embedded = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
  EXPECT_GE(embedded, 1u);
  EXPECT_LE(embedded, 1u + static_cast<std::size_t>(count) / 10) << service.output();
  std::printf(
      "%d calls that left within 20 ms (%zu images embedded with the caller's), then a 64x64 "
      "EmbedImage answered in %.3f s\n",
      count, embedded, seconds);
}

TEST(SemanticServiceE2e, ZeroWaitGivesBatchesOfOne) {
  InstalledTestcatModel model;
  SemanticProcess service(model.args({"--batch-wait-ms", "0"}));
  auto stub = service.semantic();
  ImageCalls calls(*stub, 6);
  for (auto& call : calls.finish()) EXPECT_TRUE(call.status.ok()) << call.status.error_message();
  EXPECT_EQ(service.wait_for_batched_images(6, 5s), std::vector<std::size_t>(6, 1));
}

TEST(SemanticServiceE2e, ABurstIsSplitAtTheBatchCap) {
  InstalledTestcatModel model;
  SemanticProcess service(model.args());
  auto stub = service.semantic();
  ImageCalls calls(*stub, 600);
  int answered = 0;
  for (auto& call : calls.finish()) {
    if (call.status.ok() && call.reply.dimension() == 512) ++answered;
  }
  EXPECT_EQ(answered, 600);
  const auto sizes = service.wait_for_batched_images(600, 10s);
  EXPECT_GE(sizes.size(), 2u);
  for (auto size : sizes) EXPECT_LE(size, 512u);
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), 600u);
}

}  // namespace
}  // namespace orvane::cortex::testing
