// BatchAnalyzeImage and ListModels.

#include "tests/server/image_analysis/handler_fixture.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::server::image_analysis::testing {
namespace {

namespace ai = orvane::ai;
using S = ImageAnalysisServer;

// Each item gets an id and a rendition width taken from its index, so a test can tell whether an
// answer belongs to the right item: three images give item-0 to item-2 with widths 100 to 102.
// Both outputs are requested, and a test that wants neither has to switch them off again.
ai::BatchAnalyzeImageRequest batch(std::string provider_id, std::vector<std::string> images) {
  ai::BatchAnalyzeImageRequest request;
  request.mutable_header()->set_request_id("batch-1");
  request.mutable_header()->set_task_id("image_rating.score");
  request.set_provider_id(std::move(provider_id));
  request.set_model_id("asked");
  request.set_prompt_profile_id("pp");
  request.set_include_understanding(true);
  request.set_include_rating(true);
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto& item = *request.add_items();
    item.set_request_id("item-" + std::to_string(i));
    item.set_image_bytes(images[i]);
    item.mutable_rendition()->set_width(static_cast<std::uint32_t>(100 + i));
  }
  return request;
}

// An empty caption leaves the understanding unset and a negative rating leaves the rating unset,
// so a part can be missing or merely invalid. A caption of " " is present but blank, 0 is a rating
// that is present but out of range, and ("", -1) has neither part.
service::image_analysis::ImageAnalysis analysis(std::string caption, int rating,
                                                std::string model) {
  service::image_analysis::ImageAnalysis result;
  if (!caption.empty()) {
    result.understanding = service::image_analysis::ImageUnderstanding{};
    result.understanding->caption = std::move(caption);
  }
  if (rating >= 0) {
    result.rating = service::image_analysis::ImageRating{};
    result.rating->rating = rating;
  }
  result.model = std::move(model);
  // Read from result.model because the parameter was moved from on the line before.
  result.provider_request_id = "prov-" + result.model;
  return result;
}

TEST(BatchAnalyzeImage, InputChecksInOrder) {
  HandlerFixture fx;
  // Calling error() expects the handler to refuse the request with a gRPC status. The checks below
  // do not end in a response header.
  auto status = [&](ai::BatchAnalyzeImageRequest request) {
    return fx.call(&S::handle_batch_analyze_image, std::move(request)).error().error_message();
  };
  // This request has no items and no requested output, so the message about items shows that the
  // item check comes first.
  auto none = batch("", {});
  none.set_include_understanding(false);
  none.set_include_rating(false);
  EXPECT_EQ(status(none), "items must not be empty");
  // Three faults at once: no output, an empty image and an unregistered provider. Being told about
  // the output shows that this check precedes the other two.
  auto no_output = batch("nobody", {""});
  no_output.set_include_understanding(false);
  no_output.set_include_rating(false);
  EXPECT_EQ(status(no_output), "at least one batch output must be requested");
  // The second image is empty and the provider is unregistered, so the image check must run before
  // the provider lookup.
  EXPECT_EQ(status(batch("nobody", {"a", ""})), "batch item image_bytes must not be empty");
}

TEST(BatchAnalyzeImage, TheMockAnswersEveryItem) {
  HandlerFixture fx;
  // The blank provider id selects the fixture's default provider, the mock.
  const auto answer = fx.call(&S::handle_batch_analyze_image, batch("", {"a", "b", "c"}));
  const auto& response = response_of(answer);
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK);
  EXPECT_EQ(response.header().request_id(), "batch-1");
  EXPECT_EQ(response.header().model_id(), "orvane-mock");
  ASSERT_EQ(response.items_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto& item = response.items(i);
    EXPECT_EQ(item.header().request_id(), "item-" + std::to_string(i));
    EXPECT_EQ(item.header().task_id(), "image_rating.score");
    // The items share the batch's elapsed time, since one provider call served them all.
    EXPECT_EQ(item.header().elapsed_ms(), response.header().elapsed_ms());
    EXPECT_EQ(item.understanding().caption(), "A mock caption describing the image.");
    EXPECT_EQ(item.rating().rating(), 4);
    // Widths 100, 101 and 102 show that each item echoes its own rendition and that the order of
    // the request is kept.
    EXPECT_EQ(item.rendition().width(), 100u + static_cast<unsigned>(i));
    EXPECT_EQ(item.prompt_profile_id(), "pp");
    EXPECT_EQ(item.usage().total_tokens(), 200);
  }
}

TEST(BatchAnalyzeImage, ItemOverTheLimitIsNamedByIndexBeforeAnyCall) {
  HandlerFixture fx;
  // With a limit of 4 bytes, "1234" just fits and "12345" at index 1 is one byte over, so the
  // message must name item 1.
  fx.scripted->limit = 4;
  const auto& response = response_of(
      fx.call(&S::handle_batch_analyze_image, batch("scripted", {"1234", "12345", "1"})));
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_PAYLOAD_TOO_LARGE);
  EXPECT_EQ(response.header().error_code(), ai::AI_ERROR_PAYLOAD_DECODE);
  EXPECT_EQ(response.header().error_message(),
            "batch item 1 image payload is 5 bytes; provider limit is 4 bytes");
  // No provider was called, so there is no served model to report and the header names the
  // requested one.
  EXPECT_EQ(response.header().model_id(), "asked");
  EXPECT_EQ(response.items_size(), 0);
  // Item 0 is within the limit, yet it was not sent either: the sizes are checked before the
  // provider is called.
  EXPECT_EQ(fx.scripted->calls, 0);
}

TEST(BatchAnalyzeImage, WrongResultCountFailsTheBatch) {
  HandlerFixture fx;
  // Two results for three items leave no sure way to pair them up, so the whole batch is refused
  // and no item is returned.
  fx.scripted->batch.results = {analysis("a", 3, "m"), analysis("b", 3, "m")};
  fx.scripted->batch.model = "batch-model";
  const auto& response =
      response_of(fx.call(&S::handle_batch_analyze_image, batch("scripted", {"1", "2", "3"})));
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_PROVIDER_ERROR);
  EXPECT_EQ(response.header().error_code(), ai::AI_ERROR_PAYLOAD_DECODE);
  EXPECT_EQ(response.header().error_message(),
            "provider returned 2 batch results for 3 request items");
  // The provider did answer, so the header names the model from its batch result instead of
  // "asked".
  EXPECT_EQ(response.header().model_id(), "batch-model");
  EXPECT_EQ(response.items_size(), 0);
}

TEST(BatchAnalyzeImage, RejectedItemsAreMarkedInTheirOwnHeaders) {
  HandlerFixture fx;
  // In order: a blank caption beside a valid rating, a rating of 0 below the range, a valid rating
  // alone, and neither part. Only index 2 may pass; the valid 4 at index 0 does not make up for
  // its blank caption.
  fx.scripted->batch.results = {analysis(" ", 4, "m0"), analysis("", 0, "m1"),
                                analysis("", 5, "m2"), analysis("", -1, "m3")};
  fx.scripted->batch.model = "batch-model";
  logging::LogCapture capture;
  const auto& response =
      response_of(fx.call(&S::handle_batch_analyze_image, batch("scripted", {"1", "2", "3", "4"})));
  EXPECT_EQ(response.header().status(), ai::AI_STATUS_OK)
      << "rejected items leave the batch header OK";
  EXPECT_EQ(response.header().model_id(), "batch-model");
  ASSERT_EQ(response.items_size(), 4);
  for (int rejected : {0, 1, 3}) {
    const auto& item = response.items(rejected);
    EXPECT_EQ(item.header().status(), ai::AI_STATUS_PROVIDER_ERROR) << rejected;
    EXPECT_EQ(item.header().error_message(), "provider response failed schema validation");
    EXPECT_EQ(item.header().request_id(), "item-" + std::to_string(rejected));
    // The model comes from the item's own result, m0, m1 or m3, and not from the batch's
    // "batch-model".
    EXPECT_EQ(item.header().model_id(), "m" + std::to_string(rejected));
    EXPECT_FALSE(item.has_understanding());
    EXPECT_FALSE(item.has_rating());
    // analysis() had set "prov-m0" and the like, so an empty id shows that it is dropped together
    // with the refused result.
    EXPECT_EQ(item.provider_request_id(), "");
    EXPECT_TRUE(item.has_rendition());
    EXPECT_EQ(item.prompt_profile_id(), "pp");
  }
  const auto& accepted = response.items(2);
  EXPECT_EQ(accepted.header().status(), ai::AI_STATUS_OK) << "a rating of 5 alone passes";
  EXPECT_EQ(accepted.rating().rating(), 5);
  EXPECT_EQ(accepted.provider_request_id(), "prov-m2");
  const auto warnings = capture.messages_for(kImageAnalysisLogTarget);
  // One warning per rejected item. Matching on the prefix keeps other lines under the same target
  // out of the count.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& line) {
                            return line.starts_with("image analysis request failed");
                          }),
            3);
}

TEST(BatchAnalyzeImage, ACancelEndsTheWholeBatch) {
  HandlerFixture fx;
  // An hour is far longer than the test may take, so an answer can come only from the cancel.
  fx.scripted->wait = 1h;
  auto pending = fx.start(&S::handle_batch_analyze_image, batch("scripted", {"1", "2"}));
  // The handler runs on another thread. A cancel sent before the call is registered would find
  // nothing to end, and get() below would block for the hour.
  ASSERT_TRUE(fx.wait_registered("batch-1"));
  fx.registry->cancel("batch-1");
  const auto answer = pending.get();
  // The cancel is reported in the response header, so the answer still holds a message and
  // response_of() can read it.
  EXPECT_EQ(response_of(answer).header().error_message(), "task cancelled by client");
  EXPECT_EQ(response_of(answer).items_size(), 0);
}

// A timeout of 0 is what the calls without a deadline of their own send; a 400 ms wait completes
// under it.
ai::ListModelsRequest list(std::string provider_id, std::int64_t timeout_ms = 0) {
  ai::ListModelsRequest request;
  request.mutable_header()->set_request_id("list-1");
  request.mutable_header()->set_timeout_ms(timeout_ms);
  request.set_provider_id(std::move(provider_id));
  return request;
}

TEST(ListModels, OutcomesAreInTheHeader) {
  HandlerFixture fx;
  // An unknown provider is still answered with a response message: the failure is in its header,
  // with the requested id echoed.
  const auto& unknown = response_of(fx.call(&S::handle_list_models, list("nobody")));
  EXPECT_EQ(unknown.header().status(), ai::AI_STATUS_UNSUPPORTED_TASK);
  EXPECT_EQ(unknown.header().provider(), "nobody");

  const auto& mock = response_of(fx.call(&S::handle_list_models, list("")));
  EXPECT_EQ(mock.header().status(), ai::AI_STATUS_PROVIDER_ERROR);
  EXPECT_EQ(mock.header().error_code(), ai::AI_ERROR_INTERNAL);
  EXPECT_EQ(mock.header().error_message(), "model discovery is not supported by this provider");
  // A model-list request names no model, so the header has none to echo even on failure.
  EXPECT_EQ(mock.header().model_id(), "");
  EXPECT_EQ(mock.models_size(), 0);

  service::image_analysis::DiscoveredModel model;
  model.set_model_id("vision-1");
  model.set_display_name("Vision 1");
  model.set_source_provider_id("scripted");
  fx.scripted->models = {model};
  const auto& listed = response_of(fx.call(&S::handle_list_models, list("scripted")));
  EXPECT_EQ(listed.header().status(), ai::AI_STATUS_OK);
  ASSERT_EQ(listed.models_size(), 1);
  EXPECT_EQ(listed.models(0).display_name(), "Vision 1");
}

TEST(ListModels, IsNotCancellableButHasADeadline) {
  HandlerFixture fx;
  // The wait is long enough for the checks made after 100 ms to fall while the provider is still
  // waiting.
  fx.scripted->wait = 400ms;
  auto pending = fx.start(&S::handle_list_models, list("scripted"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fx.registry->registered("list-1"), 0u);
  // The cancel returns false because nothing is registered under the id, and the pending call then
  // completes normally.
  EXPECT_FALSE(fx.registry->cancel("list-1"));
  EXPECT_EQ(response_of(pending.get()).header().status(), ai::AI_STATUS_OK);

  // Now the 50 ms timeout from the request must end the call; without it this blocking call would
  // last an hour.
  fx.scripted->wait = 1h;
  const auto& late = response_of(fx.call(&S::handle_list_models, list("scripted", 50)));
  EXPECT_EQ(late.header().status(), ai::AI_STATUS_DEADLINE_EXCEEDED);
  EXPECT_EQ(late.header().error_message(), "model-list call did not complete within the timeout");
}

}  // namespace
}  // namespace orvane::cortex::server::image_analysis::testing
