/*
 * Checks the engines that stand in when no semantic model can be used: the one for a project
 * without an active model, and the one that carries a given model's details and a reason. Both
 * answer questions about themselves normally and turn embedding requests into an error built from
 * the reason. An empty batch is the exception, as it succeeds with an empty result.
 */
#include "service/embedding/embedding.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::embedding {
namespace {

// The fixed prefix "semantic model is unavailable: " followed by the text that
// unavailable_reason() returns alone.
constexpr const char* kNoModelError =
    "semantic model is unavailable: no semantic model is active for the open project; activate "
    "a model in Settings";

TEST(NoModelEngine, DescribesNoModelAndRefusesEveryEmbedding) {
  auto engine = new_no_model_engine();
  SemanticModelInfo expected;
  // Only the provider is set, so the comparison also requires the other fields to keep their
  // defaults.
  expected.provider = "no model";
  EXPECT_EQ(engine->model_info(), expected);
  // Prepared and available are separate answers: this engine has nothing left to prepare, yet
  // cannot embed.
  EXPECT_TRUE(engine->is_prepared());
  EXPECT_FALSE(engine->is_available());
  EXPECT_EQ(engine->unavailable_reason(),
            "no semantic model is active for the open project; activate a model in Settings");
  EXPECT_EQ(engine->model_name(), "");
  EXPECT_EQ(engine->model_id(), "");
  EXPECT_TRUE(engine->encoder_residency().empty());
  // With no encoders resident, the call just has to return.
  engine->unload_idle_encoders();

  EXPECT_EQ(engine->embed_text("sunset").error().message, kNoModelError);
  EXPECT_EQ(engine->embed_image(RgbImage{1, 1, {0, 0, 0}}).error().message, kNoModelError);
}

TEST(NoModelEngine, BatchesAreEmptyForNoItemsAndRefusedOtherwise) {
  auto engine = new_no_model_engine();
  auto texts = engine->embed_text_batch({});
  ASSERT_TRUE(texts.ok());
  EXPECT_TRUE(texts->empty());
  auto images = engine->embed_image_batch({});
  ASSERT_TRUE(images.ok());
  EXPECT_TRUE(images->empty());

  EXPECT_EQ(engine->embed_text_batch({"a", "b"}).error().message, kNoModelError);
  // One default-built image still counts as an item, so the batch is refused by its length, not by
  // its content.
  EXPECT_EQ(engine->embed_image_batch({RgbImage{}}).error().message, kNoModelError);
}

TEST(UnavailableEngine, ReportsItsModelAndReason) {
  SemanticModelInfo info;
  info.profile_id = "mobileclip2-s2-en";
  info.model_id = "orvane-community/mobileclip2-onnx:s2";
  info.provider = "unavailable";
  // The reason is passed without the prefix, which the engine adds when it builds the error.
  UnavailableSemanticEngine engine(info, "missing model root directory: /m");
  EXPECT_EQ(engine.model_name(), "orvane-community/mobileclip2-onnx:s2");
  EXPECT_EQ(engine.model_id(), "orvane-community/mobileclip2-onnx:s2");
  EXPECT_EQ(engine.model_info(), info);
  EXPECT_EQ(engine.embed_text("x").error().message,
            "semantic model is unavailable: missing model root directory: /m");
}

}  // namespace
}  // namespace orvane::cortex::service::embedding
