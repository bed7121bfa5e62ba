/*
 * Drives the ping, text, model info and runtime status calls against the engine double and checks
 * the answers, what reached the engine and what was logged. Tests set up engine_ before start();
 * later changes to the same object need no restart because the server shares it, while a new
 * engine object does. Failures come in two kinds that the tests keep apart: those that fail the
 * whole call and those reported on single batch items. The closing test checks elapsed time
 * rounding without a server.
 */
#include "server/semantic/semantic_results.h"
#include "tests/server/semantic/semantic_test_support.h"
#include "tests/support/log_capture.h"

#include <cmath>
#include <limits>

namespace orvane::cortex::testing {
namespace {

using grpc::StatusCode;
using server::semantic::kSemanticLogTarget;

// The fixed id lets a test check that it comes back. With no model name given, the answer is
// expected to name the engine's model.
semantic::EmbedTextRequest text_request(std::string text, std::string model_name = "") {
  semantic::EmbedTextRequest request;
  request.set_request_id("r-1");
  request.set_text(std::move(text));
  request.set_model_name(std::move(model_name));
  return request;
}

TEST_F(SemanticServerTest, PingAnswersPongWithoutTheEngine) {
  // With the engine unavailable, a ping that depended on it could not succeed. The call count
  // checked below also shows that it was not even asked.
  engine_->available = false;
  start();
  logging::LogCapture capture;
  semantic::PingRequest request;
  request.set_request_id("abc");
  auto response = expect_ok(run(server_->ping(request)));
  EXPECT_EQ(response.request_id(), "abc");
  EXPECT_EQ(response.message(), "pong");
  EXPECT_EQ(engine_->available_calls, 0);
  EXPECT_TRUE(capture.contains(kSemanticLogTarget, "[SemanticService]: received Ping request"));
}

TEST_F(SemanticServerTest, EmbedTextPassesTheTextUnchangedAndNamesTheModel) {
  start();
  logging::LogCapture capture;
  auto response = expect_ok(run(server_->embed_text(text_request(" a word "))));
  // One call with one text, its outer spaces intact: the check for blank text must not trim what
  // is sent on.
  EXPECT_EQ(engine_->text_calls_seen(), (std::vector<std::vector<std::string>>{{" a word "}}));
  EXPECT_EQ(response.request_id(), "r-1");
  // The expected vector has length one, as 0.36 + 0.64 = 1.
  EXPECT_EQ(std::vector<float>(response.embedding().begin(), response.embedding().end()),
            (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(response.dimension(), 2u);
  EXPECT_EQ(response.model_name(), "fake/model");
  EXPECT_TRUE(
      capture.contains(kSemanticLogTarget, "[SemanticService]: received EmbedText request"));

  // A name in the request is returned in place of the engine's own.
  auto named = expect_ok(run(server_->embed_text(text_request("x", "some other model"))));
  EXPECT_EQ(named.model_name(), "some other model");
}

TEST_F(SemanticServerTest, EmbedTextFailures) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The code defaults to INTERNAL, so only the rows refused for their text have to state another
  // one.
  struct Case {
    std::string text;
    base::Result<service::embedding::Embedding> vector;
    std::string message;
    StatusCode code = StatusCode::INTERNAL;
  };
  // The blank rows carry a usable vector, so their error can come only from the text check, which
  // also has to treat the ideographic space and the no-break space as blank. The zero vector and
  // the one holding NaN must get different messages, although both are otherwise all zeros.
  const std::vector<Case> cases = {
      {"", service::embedding::Embedding{1}, "text must not be empty",
       StatusCode::INVALID_ARGUMENT},
      {"   ", service::embedding::Embedding{1}, "text must not be empty",
       StatusCode::INVALID_ARGUMENT},
      {"\t\u3000\u00a0\n", service::embedding::Embedding{1}, "text must not be empty",
       StatusCode::INVALID_ARGUMENT},
      {"t", service::embedding::Embedding{}, "embedding must not be empty"},
      {"t", service::embedding::Embedding{0, 0, 0}, "embedding norm is zero"},
      {"t", service::embedding::Embedding{0, nan, 0}, "embedding contains non-finite values"},
      {"t", service::embedding::Embedding{1, -inf}, "embedding contains non-finite values"},
      {"t", base::make_error("model broke"), "failed to embed text: model broke"},
  };
  for (const auto& c : cases) {
    auto engine = std::make_shared<FakeEngine>();
    // The lambda refers to the row, which lives in the table until the test ends.
    engine->text_vector = [&](const std::string&) { return c.vector; };
    engine_ = engine;
    // The server keeps the engine it was started with, so each new engine needs a new server;
    // otherwise the call would still reach the previous row's engine.
    start();
    expect_status(run(server_->embed_text(text_request(c.text))), c.code, c.message);
  }
  engine_ = std::make_shared<FakeEngine>();
  engine_->throw_in_embed = true;
  start();
  // An exception is worded as a failed task, unlike the error the engine returned in the last row,
  // which reads "failed to embed text: model broke".
  expect_status(run(server_->embed_text(text_request("t"))), StatusCode::INTERNAL,
                "text embedding task failed: engine exploded");
}

TEST_F(SemanticServerTest, TextBatchSendsTheNonBlankTextsInOneCall) {
  start();
  logging::LogCapture capture;
  semantic::EmbedTextBatchRequest request;
  // The blank text sits in the middle on purpose of the index check: the results that follow it
  // have to be moved back to their own items.
  for (auto [id, text, name] :
       {std::tuple{"a", "first", ""}, {"b", " ", "named"}, {"c", "third", ""}}) {
    auto& item = *request.add_items();
    item.set_request_id(id);
    item.set_text(text);
    item.set_model_name(name);
  }
  auto response = expect_ok(run(server_->embed_text_batch(request)));
  // Three items become two texts, so the engine's result at index 1 belongs to item 2.
  EXPECT_EQ(engine_->text_batches_seen(),
            (std::vector<std::vector<std::string>>{{"first", "third"}}));
  ASSERT_EQ(response.items_size(), 3);
  EXPECT_EQ(response.items(0).request_id(), "a");
  EXPECT_TRUE(response.items(0).ok());
  EXPECT_EQ(response.items(0).dimension(), 2u);
  EXPECT_EQ(response.items(0).model_name(), "fake/model");
  // The refused item keeps its place, id and requested model name, but has no vector and a
  // dimension of 0.
  EXPECT_EQ(response.items(1).request_id(), "b");
  EXPECT_FALSE(response.items(1).ok());
  EXPECT_EQ(response.items(1).error(), "text must not be empty");
  EXPECT_EQ(response.items(1).model_name(), "named");
  EXPECT_EQ(response.items(1).embedding_size(), 0);
  EXPECT_EQ(response.items(1).dimension(), 0u);
  EXPECT_EQ(response.items(2).request_id(), "c");
  EXPECT_TRUE(response.items(2).ok());
  EXPECT_TRUE(
      capture.contains(kSemanticLogTarget, "[SemanticService]: received EmbedTextBatch request"));
}

TEST_F(SemanticServerTest, TextBatchFailures) {
  start();
  // A batch without items fails as a whole, while the batch of blanks below is answered with an
  // error on each item.
  expect_status(run(server_->embed_text_batch({})), StatusCode::INVALID_ARGUMENT,
                "text batch must not be empty");

  auto three = [] {
    semantic::EmbedTextBatchRequest request;
    for (const char* text : {"a", "b", "c"}) request.add_items()->set_text(text);
    return request;
  };
  semantic::EmbedTextBatchRequest blanks;
  blanks.add_items()->set_text(" ");
  blanks.add_items()->set_text("");
  auto all_blank = expect_ok(run(server_->embed_text_batch(blanks)));
  ASSERT_EQ(all_blank.items_size(), 2);
  EXPECT_EQ(all_blank.items(1).error(), "text must not be empty");
  // With no text left to embed, the engine is not called at all.
  EXPECT_TRUE(engine_->text_batches_seen().empty());

  // Ignores the requested count and returns two vectors for three texts. All three items then
  // carry the mismatch error, including the two that could have been given a vector.
  engine_->batch_override = [](std::size_t) -> std::optional<FakeEngine::Vectors> {
    return std::vector<service::embedding::Embedding>{{1}, {1}};
  };
  auto mismatch = expect_ok(run(server_->embed_text_batch(three())));
  for (const auto& item : mismatch.items()) {
    EXPECT_EQ(item.error(), "text embedding count mismatch: expected 3, got 2");
  }
  // An error returned by the engine is copied to each item and the call itself still succeeds,
  // unlike the exception at the end of this test.
  engine_->batch_override = [](std::size_t) -> std::optional<FakeEngine::Vectors> {
    return base::make_error("no model");
  };
  auto failed = expect_ok(run(server_->embed_text_batch(three())));
  for (const auto& item : failed.items())
    EXPECT_EQ(item.error(), "failed to embed text batch: no model");
  // Each vector is checked on its own: the first is good, the second has norm zero and the third
  // is empty, and the bad ones leave the first item intact.
  engine_->batch_override = [](std::size_t) -> std::optional<FakeEngine::Vectors> {
    return std::vector<service::embedding::Embedding>{{1}, {0}, {}};
  };
  auto checked = expect_ok(run(server_->embed_text_batch(three())));
  EXPECT_TRUE(checked.items(0).ok());
  EXPECT_EQ(checked.items(1).error(), "embedding norm is zero");
  EXPECT_EQ(checked.items(2).error(), "embedding must not be empty");

  // The last override is still set, but the exception decides the outcome and fails the whole
  // call.
  engine_->throw_in_embed = true;
  expect_status(run(server_->embed_text_batch(three())), StatusCode::INTERNAL,
                "text batch embedding task failed: engine exploded");
}

TEST_F(SemanticServerTest, TextBatchOnAnEngineWithoutModel) {
  engine_ = std::shared_ptr<FakeEngine>();
  auto none = service::embedding::new_no_model_engine();
  // Built directly because start() can pass only engine_, which holds a FakeEngine.
  server_ = server::semantic::spawn_image_batch_worker(
      runtime_.executor(), runtime_.blocking_pool(), none, 512, std::chrono::milliseconds(25));
  semantic::EmbedTextBatchRequest request;
  request.add_items()->set_text("sky");
  request.add_items()->set_text(" ");
  auto response = expect_ok(run(server_->embed_text_batch(request)));
  // The engine's own message follows the batch prefix. The blank item keeps its text error
  // instead, as it was never part of the engine's work.
  EXPECT_EQ(response.items(0).error(),
            "failed to embed text batch: semantic model is unavailable: no semantic model is "
            "active for the open project; activate a model in Settings");
  EXPECT_EQ(response.items(1).error(), "text must not be empty");
}

TEST_F(SemanticServerTest, ModelInfoCopiesEveryFieldOrRefuses) {
  // The values all differ, so two fields swapped in the copy would fail a check.
  engine_->info = service::embedding::SemanticModelInfo{
      "p", "m", "rev", "e", "en", 512, 1024, 256, "l2_normalize", "cpu", "/root", ""};
  start();
  auto info = expect_ok(run(server_->get_model_info({})));
  EXPECT_EQ(info.profile_id(), "p");
  EXPECT_EQ(info.model_id(), "m");
  EXPECT_EQ(info.revision(), "rev");
  EXPECT_EQ(info.engine_profile_id(), "e");
  EXPECT_EQ(info.language(), "en");
  EXPECT_EQ(info.embedding_dimension(), 512u);
  EXPECT_EQ(info.native_embedding_dimension(), 1024u);
  EXPECT_EQ(info.image_size(), 256u);
  EXPECT_EQ(info.embedding_transform(), "l2_normalize");
  EXPECT_EQ(info.provider(), "cpu");
  EXPECT_EQ(info.model_root(), "/root");
  EXPECT_EQ(info.prototype_config_hash(), "");

  // No restart is needed, as the server shares this engine. The changes add up: first no reason is
  // set, then the engine's reason replaces the general text, and last the exception wins although
  // the engine is still unavailable.
  engine_->available = false;
  expect_status(run(server_->get_model_info({})), StatusCode::FAILED_PRECONDITION,
                "semantic model is unavailable");
  engine_->reason = "files missing";
  expect_status(run(server_->get_model_info({})), StatusCode::FAILED_PRECONDITION, "files missing");
  engine_->throw_in_is_available = true;
  expect_status(run(server_->get_model_info({})), StatusCode::INTERNAL,
                "model preparation task failed: preparation exploded");
}

TEST_F(SemanticServerTest, RuntimeStatusNeverPreparesAndReportsSettings) {
  engine_->prepared = false;
  engine_->info.provider = "not prepared";
  // The shift binds tighter than the bitwise or, giving 4294967296 + 7 = 4294967303. The status is
  // expected to report 7, the low 32 bits.
  start(std::uint64_t{1} << 32 | 7, std::chrono::milliseconds(40));
  logging::LogCapture capture;
  auto waiting = expect_ok(run(server_->get_runtime_status({})));
  EXPECT_EQ(waiting.state(), "model_not_prepared");
  EXPECT_EQ(waiting.provider(), "not prepared");
  EXPECT_EQ(waiting.image_batch_cap(), 7u);
  EXPECT_EQ(waiting.image_batch_wait_ms(), 40u);
  // The state has to be found without asking for availability, the step whose failure other calls
  // report as failed model preparation.
  EXPECT_EQ(engine_->available_calls, 0);
  // Unlike ping and the embedding calls, a status request leaves no event at this target.
  EXPECT_TRUE(capture.events_for(kSemanticLogTarget).empty());

  engine_->prepared = true;
  engine_->info.provider = "cpu";
  // The two entries differ in name, loaded flag and idle time, so the checks below also fix their
  // order.
  engine_->residency = {{"text", true, "cpu", 12}, {"image", false, "cpu", 0}};
  auto ready = expect_ok(run(server_->get_runtime_status({})));
  EXPECT_EQ(ready.state(), "ready");
  EXPECT_EQ(ready.provider(), "cpu");
  ASSERT_EQ(ready.encoders_size(), 2);
  EXPECT_EQ(ready.encoders(0).encoder(), "text");
  EXPECT_TRUE(ready.encoders(0).loaded());
  EXPECT_EQ(ready.encoders(0).idle_ms(), 12u);
  EXPECT_EQ(ready.encoders(1).encoder(), "image");
  EXPECT_FALSE(ready.encoders(1).loaded());

  // The engine still counts as prepared, so here availability decides the state.
  engine_->available = false;
  EXPECT_EQ(expect_ok(run(server_->get_runtime_status({}))).state(), "model_unavailable");
}

TEST(SemanticResults, ElapsedMillisecondsRoundDown) {
  const auto start = server::semantic::Clock::now();
  // 1,999,999 microseconds are 1999.999 ms, which must give 1999 and not 2000.
  EXPECT_EQ(server::semantic::elapsed_ms(start, start + std::chrono::microseconds(1999999)), 1999u);
  EXPECT_EQ(server::semantic::elapsed_ms(start, start), 0u);
  // An end before the start gives 0 rather than a negative or wrapped number.
  EXPECT_EQ(server::semantic::elapsed_ms(start + std::chrono::seconds(1), start), 0u);
}

}  // namespace
}  // namespace orvane::cortex::testing
