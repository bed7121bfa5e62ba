/*
 * Runs the V2 embedding calls of the semantic server, which answer with the V1 result plus a
 * response header. A model that is not ready is told in that header while the call itself
 * succeeds; bad input, an engine that throws and a lost image worker end the call with a gRPC
 * status instead. The tests share the fixture's fake engine and need a server in place before the
 * first call: start() makes it, except in the last test, which builds one around a closed channel.
 */
#include "server/semantic/semantic_results.h"
#include "tests/server/semantic/semantic_test_support.h"
#include "tests/support/log_capture.h"

namespace orvane::cortex::testing {
namespace {

using grpc::StatusCode;
using namespace std::chrono_literals;
using server::semantic::kSemanticLogTarget;

// The 1 ms timeout and the credential reference go into every header built here, yet the tests
// expect normal answers, so neither may cut a call short or refuse it.
orvane::ai::AiRequestHeader header(std::string request_id, std::string task_id) {
  orvane::ai::AiRequestHeader h;
  h.set_request_id(std::move(request_id));
  h.set_task_id(std::move(task_id));
  h.set_timeout_ms(1);
  h.set_credential_ref("ignored");
  return h;
}

// The ids are fixed, so a caller must build its request header with "req" and
// "semantic.embed_text". Image calls pass the same task id, which shows that it is echoed from the
// request and not derived from the call.
void expect_not_ready(const orvane::ai::AiResponseHeader& h, const std::string& reason) {
  EXPECT_EQ(h.request_id(), "req");
  EXPECT_EQ(h.task_id(), "semantic.embed_text");
  EXPECT_EQ(h.status(), orvane::ai::AI_STATUS_PROVIDER_UNAVAILABLE);
  EXPECT_EQ(h.error_code(), orvane::ai::AI_ERROR_MODEL_NOT_READY);
  EXPECT_EQ(h.error_message(), reason);
  EXPECT_EQ(h.provider(), "local");
  EXPECT_EQ(h.model_id(), "");
  EXPECT_EQ(h.elapsed_ms(), 0);
}

TEST_F(SemanticServerTest, V2NotReadyAnswersInTheHeaderBeforeAnyInputCheck) {
  engine_->available = false;
  engine_->reason = "files missing";
  start();
  semantic::EmbedTextRequestV2 text;
  *text.mutable_header() = header("req", "semantic.embed_text");
  // On a ready engine this blank text ends in INVALID_ARGUMENT. Here it must not, as readiness is
  // checked first.
  text.set_text(" ");
  auto single = expect_ok(run(server_->embed_text_v2(text)));
  expect_not_ready(single.header(), "files missing");
  EXPECT_EQ(single.embedding_size(), 0);
  EXPECT_EQ(single.dimension(), 0u);
  EXPECT_EQ(single.model_name(), "");

  // The batch has no items, so again only the readiness check can give this answer.
  semantic::EmbedImageBatchRequestV2 images;
  *images.mutable_header() = header("req", "semantic.embed_text");
  auto batch = expect_ok(run(server_->embed_image_batch_v2(images)));
  expect_not_ready(batch.header(), "files missing");
  EXPECT_EQ(batch.items_size(), 0);
  EXPECT_EQ(batch.elapsed_ms(), 0u);

  // With no reason from the engine, the header must carry the general text expected below. The
  // engine is changed after start(), so its state is read at each call.
  engine_->reason.reset();
  semantic::EmbedImageRequestV2 image;
  *image.mutable_header() = header("req", "semantic.embed_text");
  expect_not_ready(expect_ok(run(server_->embed_image_v2(image))).header(),
                   "semantic model is unavailable");
  semantic::EmbedTextBatchRequestV2 texts;
  *texts.mutable_header() = header("req", "semantic.embed_text");
  expect_not_ready(expect_ok(run(server_->embed_text_batch_v2(texts))).header(),
                   "semantic model is unavailable");
  // No text may have reached the engine, neither from the blank text nor from the empty batch.
  EXPECT_TRUE(engine_->text_calls_seen().empty());
}

TEST_F(SemanticServerTest, V2WrapsTheV1Answer) {
  start(512, 0ms);
  // The capture must exist before the first call, as the log lines of all four calls are compared
  // at the end.
  logging::LogCapture capture;
  semantic::EmbedTextRequestV2 text;
  *text.mutable_header() = header("req", "any task text");
  text.set_text("sky");
  text.set_model_name("x");
  auto response = expect_ok(run(server_->embed_text_v2(text)));
  const auto& h = response.header();
  EXPECT_EQ(h.request_id(), "req");
  EXPECT_EQ(h.task_id(), "any task text");
  EXPECT_EQ(h.status(), orvane::ai::AI_STATUS_OK);
  EXPECT_EQ(h.error_code(), orvane::ai::AI_ERROR_NONE);
  EXPECT_EQ(h.error_message(), "");
  EXPECT_EQ(h.provider(), "local");
  // The header repeats the model name of the answer: "x" as the request asked, and "fake/model"
  // for the image below, which names none.
  EXPECT_EQ(h.model_id(), "x");
  EXPECT_EQ(h.elapsed_ms(), static_cast<std::int64_t>(response.elapsed_ms()));
  EXPECT_EQ(response.model_name(), "x");
  EXPECT_EQ(response.dimension(), 2u);

  // A missing header is no fault: the ids come back empty and the image is embedded as usual.
  semantic::EmbedImageRequestV2 image;  // no header at all
  image.set_image_bytes(rgba_bytes(1, 1));
  image.set_image_format_hint("rgba8:1x1");
  auto single = expect_ok(run(server_->embed_image_v2(image)));
  EXPECT_EQ(single.header().request_id(), "");
  EXPECT_EQ(single.header().task_id(), "");
  EXPECT_EQ(single.header().model_id(), "fake/model");

  semantic::EmbedTextBatchRequestV2 texts;
  *texts.mutable_header() = header("req", "t");
  auto& item = *texts.add_items();
  item.set_request_id("file-7");
  item.set_text("cat");
  // A blank item fails alone. The call still succeeds, the item before it keeps its embedding, and
  // the error stands in the second item.
  texts.add_items()->set_text("  ");
  auto batch = expect_ok(run(server_->embed_text_batch_v2(texts)));
  // Each item carries its own model name, so the batch header leaves its model id empty.
  EXPECT_EQ(batch.header().model_id(), "");
  EXPECT_EQ(batch.header().elapsed_ms(), static_cast<std::int64_t>(batch.elapsed_ms()));
  ASSERT_EQ(batch.items_size(), 2);
  EXPECT_EQ(batch.items(0).request_id(), "file-7");
  EXPECT_TRUE(batch.items(0).ok());
  EXPECT_EQ(batch.items(0).model_name(), "fake/model");
  EXPECT_EQ(batch.items(1).error(), "text must not be empty");

  semantic::EmbedImageBatchRequestV2 images;
  auto& image_item = *images.add_items();
  image_item.set_request_id("file-8");
  image_item.set_image_bytes(rgba_bytes(1, 1));
  image_item.set_image_format_hint("rgba8:1x1");
  auto image_batch = expect_ok(run(server_->embed_image_batch_v2(images)));
  ASSERT_EQ(image_batch.items_size(), 1);
  EXPECT_EQ(image_batch.items(0).request_id(), "file-8");
  EXPECT_EQ(image_batch.items(0).dimension(), 2u);

  // Each V2 call logs its own line, then the line of the V1 call it runs.
  std::vector<std::string> lines;
  for (const auto& event : capture.events_for(kSemanticLogTarget)) lines.push_back(event.message);
  const std::vector<std::string> expected = {
      "[SemanticService]: received EmbedTextV2 request",
      "[SemanticService]: received EmbedText request",
      "[SemanticService]: received EmbedImageV2 request",
      "[SemanticService]: received EmbedImg request",
      "[SemanticService]: processing image batch size=1",
      "[SemanticService]: received EmbedTextBatchV2 request",
      "[SemanticService]: received EmbedTextBatch request",
      "[SemanticService]: received EmbedImageBatchV2 request",
      "[SemanticService]: received EmbedImageBatch request"};
  // Comparing the whole list fixes the order and the number of lines. The single image goes
  // through the batch worker and adds "size=1"; the image batch call adds no such line.
  EXPECT_EQ(lines, expected);
}

TEST_F(SemanticServerTest, V2PassesV1StatusesThrough) {
  start();
  semantic::EmbedTextRequestV2 blank;
  blank.set_text(" ");
  expect_status(run(server_->embed_text_v2(blank)), StatusCode::INVALID_ARGUMENT,
                "text must not be empty");
  expect_status(run(server_->embed_text_batch_v2({})), StatusCode::INVALID_ARGUMENT,
                "text batch must not be empty");
  // One rgba8 pixel takes 4 bytes, so a 1x1 hint with the single byte "x" gives "expected 4, got
  // 1".
  semantic::EmbedImageRequestV2 image;
  image.set_image_bytes("x");
  image.set_image_format_hint("rgba8:1x1");
  expect_status(run(server_->embed_image_v2(image)), StatusCode::INVALID_ARGUMENT,
                "rgba8 byte length mismatch: expected 4, got 1");

  // The text is still blank, but the readiness check throws before the input is looked at, so the
  // answer is INTERNAL and not INVALID_ARGUMENT.
  engine_->throw_in_is_available = true;
  expect_status(run(server_->embed_text_v2(blank)), StatusCode::INTERNAL,
                "model preparation task failed: preparation exploded");
}

TEST_F(SemanticServerTest, V2ImageWithTheWorkerGoneIsUnavailable) {
  // The inner block takes over the receiver and destroys it at its closing brace, which leaves the
  // sender with nobody to take its jobs.
  auto [sender, receiver] = runtime::bounded::channel<server::semantic::ImageEmbeddingJob>(1);
  { auto gone = std::move(receiver); }
  // Built by hand and not by start(), so that the server holds the sender whose receiver is gone.
  server_ = std::make_shared<server::semantic::SemanticServer>(
      engine_, 512, std::move(sender), 25ms, runtime_.blocking_pool(),
      std::make_shared<server::semantic::ImageBatchRunner>(
          runtime_.executor(), runtime_.blocking_pool(), engine_, runtime::JobSlots(8)));
  semantic::EmbedImageRequestV2 image;
  image.set_image_bytes(rgba_bytes(1, 1));
  image.set_image_format_hint("rgba8:1x1");
  expect_status(run(server_->embed_image_v2(image)), StatusCode::UNAVAILABLE,
                "image batch worker unavailable");
}

}  // namespace
}  // namespace orvane::cortex::testing
