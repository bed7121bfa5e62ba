// A blocking job of the semantic service that throws: the call is answered with its own text as
// before, and the failure is logged once as the failed job of the gRPC method that was called,
// at the service's target (the V2 calls under their own names, though they run the V1 steps).

#include "server/semantic/semantic_results.h"
#include "tests/server/semantic/semantic_test_support.h"
#include "tests/support/log_capture.h"

#include <functional>
#include <string>
#include <vector>

namespace orvane::cortex::testing {
namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using server::semantic::kSemanticLogTarget;

// Reduces an answer to its status, so calls with different response types fit the one signature in
// the case table. A held response becomes OK and its content is dropped.
template <typename Response>
grpc::Status status_of(const server::Answer<Response>& answer) {
  return answer ? grpc::Status::OK : answer.error();
}

// The "blocking job failed" events at the service's target, as text.
std::vector<std::string> failed_job_lines(const logging::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& event : capture.events_for(kSemanticLogTarget)) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that skips other events at the target.
    if (event.message.rfind("blocking job failed", 0) != 0) continue;
    // A wrong level is recorded without stopping the loop, so the line is still returned for
    // comparison.
    EXPECT_EQ(event.level, spdlog::level::warn) << event.message;
    lines.push_back(event.message);
  }
  return lines;
}

TEST_F(SemanticServerTest, AFailedJobIsLoggedWithItsMethodAndAnsweredAsBefore) {
  // One server serves the whole table, so the cases switch flags on the shared engine rather than
  // replace it.
  start(512, 0ms);
  const auto text = [] {
    semantic::EmbedTextRequest request;
    request.set_text("a cat");
    return request;
  };
  const auto text_v2 = [] {
    semantic::EmbedTextRequestV2 request;
    request.set_text("a cat");
    return request;
  };
  const auto image_v2 = [] {
    semantic::EmbedImageRequestV2 request;
    // The bytes have to agree with the hint below: 2 x 2 pixels of 4 bytes make 16.
    request.set_image_bytes(rgba_bytes(2, 2));
    request.set_image_format_hint("rgba8:2x2");
    return request;
  };
  const auto throws_in_embed = [](FakeEngine& engine) { engine.throw_in_embed = true; };
  const auto throws_in_preparation = [](FakeEngine& engine) {
    engine.throw_in_is_available = true;
  };
  // One row of the table: which call to make, how to break the engine for it, what the caller
  // should get and what the log should hold. The last two can differ: EmbedImage is answered
  // "image batch worker dropped response" while the log names "engine exploded".
  struct Case {
    std::string method;
    // Runs only after the same call has succeeded on the healthy engine.
    std::function<void(FakeEngine&)> fail;
    std::function<grpc::Status()> call;
    // OK is possible too: GetRuntimeStatus logs its failed job and still answers.
    StatusCode code;
    std::string answer;
    std::string error;  // the job's failure, as logged
  };
  // The lambdas capture by reference and run only inside this test body, so they read the engine
  // and server as they are at the time of the call, not as they were when the table was built.
  const std::vector<Case> cases = {
      {"EmbedText", throws_in_embed, [&] { return status_of(run(server_->embed_text(text()))); },
       StatusCode::INTERNAL, "text embedding task failed: engine exploded", "engine exploded"},
      {"EmbedImage", throws_in_embed,
       [&] { return status_of(run(server_->embed_image(image_request("x")))); },
       StatusCode::INTERNAL, "image batch worker dropped response", "engine exploded"},
      {"EmbedTextBatch", throws_in_embed,
       [&] {
         semantic::EmbedTextBatchRequest request;
         *request.add_items() = text();
         return status_of(run(server_->embed_text_batch(request)));
       },
       StatusCode::INTERNAL, "text batch embedding task failed: engine exploded",
       "engine exploded"},
      {"EmbedImageBatch", throws_in_embed,
       [&] {
         semantic::EmbedImageBatchRequest request;
         *request.add_items() = image_request("x");
         return status_of(run(server_->embed_image_batch(request)));
       },
       StatusCode::INTERNAL, "image batch embedding task failed: engine exploded",
       "engine exploded"},
      {"EmbedTextV2", throws_in_embed,
       [&] { return status_of(run(server_->embed_text_v2(text_v2()))); }, StatusCode::INTERNAL,
       "text embedding task failed: engine exploded", "engine exploded"},
      {"EmbedImageV2", throws_in_embed,
       [&] { return status_of(run(server_->embed_image_v2(image_v2()))); }, StatusCode::INTERNAL,
       "image batch worker dropped response", "engine exploded"},
      {"EmbedTextBatchV2", throws_in_embed,
       [&] {
         semantic::EmbedTextBatchRequestV2 request;
         request.add_items()->set_text("a cat");
         return status_of(run(server_->embed_text_batch_v2(request)));
       },
       StatusCode::INTERNAL, "text batch embedding task failed: engine exploded",
       "engine exploded"},
      {"EmbedImageBatchV2", throws_in_embed,
       [&] {
         semantic::EmbedImageBatchRequestV2 request;
         auto& item = *request.add_items();
         item.set_image_bytes(rgba_bytes(2, 2));
         item.set_image_format_hint("rgba8:2x2");
         return status_of(run(server_->embed_image_batch_v2(request)));
       },
       StatusCode::INTERNAL, "image batch embedding task failed: engine exploded",
       "engine exploded"},
      // The V2 calls' readiness job, before any embedding.
      {"EmbedImageV2", throws_in_preparation,
       [&] { return status_of(run(server_->embed_image_v2(image_v2()))); }, StatusCode::INTERNAL,
       "model preparation task failed: preparation exploded", "preparation exploded"},
      {"GetModelInfo", throws_in_preparation,
       [&] { return status_of(run(server_->get_model_info({}))); }, StatusCode::INTERNAL,
       "model preparation task failed: preparation exploded", "preparation exploded"},
      // Answered without the residency report.
      {"GetRuntimeStatus", [](FakeEngine& engine) { engine.throw_in_residency = true; },
       [&] {
         auto answer = run(server_->get_runtime_status({}));
         // Checked on both runs of this row. The healthy run lists the one encoder set up below,
         // the failing run lists none, and the state stays "ready" in both.
         if (answer) {
           EXPECT_EQ(answer->state(), "ready");
           EXPECT_EQ(answer->encoders_size(), engine_->throw_in_residency ? 0 : 1);
         }
         return status_of(answer);
       },
       StatusCode::OK, "", "residency exploded"},
  };
  // A single entry, so that an empty encoder list in the failing run can be told from a healthy
  // one.
  engine_->residency = {{"text", true, "cpu", 0}};
  for (const Case& c : cases) {
    // The method alone would not identify a row, as EmbedImageV2 appears twice with different
    // answers.
    SCOPED_TRACE(c.method + ": " + c.answer);
    // The previous row left its flag set. Without clearing all three, the healthy call below would
    // fail, or a row would fail for another row's reason.
    engine_->throw_in_embed = false;
    engine_->throw_in_is_available = false;
    engine_->throw_in_residency = false;
    {
      // The inner scope ends this capture before the failing call gets its own, so the two runs
      // are judged apart.
      logging::LogCapture capture;
      const auto answered = c.call();
      EXPECT_TRUE(answered.ok()) << answered.error_message();
      EXPECT_TRUE(failed_job_lines(capture).empty()) << "an answered call logs no failure";
    }
    c.fail(*engine_);
    // Capturing starts before the call, since the job may log while the call is still running.
    logging::LogCapture capture;
    const auto failed = c.call();
    EXPECT_EQ(failed.error_code(), c.code);
    EXPECT_EQ(failed.error_message(), c.answer);
    // For the EmbedTextV2 row this gives "blocking job failed method=EmbedTextV2 error=engine
    // exploded", with the V2 name kept.
    const std::string line = "blocking job failed method=" + c.method + " error=" + c.error;
    // An image batch's pool thread logs after it has closed the replies.
    EXPECT_TRUE(capture.wait_for(kSemanticLogTarget, line, 10s));
    // Comparing the whole list also rejects a second line, such as one under the V1 name. It has
    // to follow the wait, or the list could still be empty.
    EXPECT_EQ(failed_job_lines(capture), std::vector<std::string>{line});
  }
}

}  // namespace
}  // namespace orvane::cortex::testing
