/*
 * Exercises the prompt decoder, which picks a session by the number of points, binds the image
 * features to it and runs the prompt. Binding is the state to watch: a session keeps the features
 * it was last given, and the decoder counts the binds of each session, with one already spent on
 * the warm-up. The test models compute simple sums of feature, coordinates and mask, so the first
 * logit tells which image and prompt were really used. The remaining tests cover failures while
 * building the decoder and while reading its outputs.
 */
#include "service/segmentation/ort_decoder.h"

#include "service/segmentation/error_chain.h"

#include "decoder_test_support.h"
#include "segmentation_test_support.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::segmentation {
namespace {

using testing::encode_uniform;
using testing::model_set;
using testing::normalised_red;
using testing::prompt;

const SegmentationDeviceChoice kCpu{SegmentationDeviceChoice::Kind::Cpu, 0};

TEST(DecoderPointCounts, DirectMlHasFixedSessionsBesideTheDynamicOne) {
  using Kind = SegmentationDeviceChoice::Kind;
  // An entry without a value stands for the dynamic session, which takes point counts that have no
  // fixed session of their own.
  const PointCounts directml = decoder_point_counts(Kind::DirectMl);
  EXPECT_EQ(directml, (PointCounts{1, 2, 4, std::nullopt}));
  EXPECT_EQ(decoder_point_counts(Kind::Cpu), (PointCounts{std::nullopt}));

  // The result is a position in the list, not a point count: 4 points give index 2 in {1, 2, 4,
  // dynamic}.
  EXPECT_EQ(choose_decoder_session(directml, 1), 0u);
  EXPECT_EQ(choose_decoder_session(directml, 2), 1u);
  EXPECT_EQ(choose_decoder_session(directml, 4), 2u);
  // Counts with no exact match, zero included, go to the dynamic session. Three points are not
  // padded to the session for four.
  for (std::uint64_t n : {0u, 3u, 5u, 17u, 64u}) {
    EXPECT_EQ(choose_decoder_session(directml, n), 3u) << n;
    EXPECT_EQ(choose_decoder_session(decoder_point_counts(Kind::Cpu), n), 0u) << n;
  }
  // With neither an exact nor a dynamic entry there is no answer, and the caller has to handle
  // that, as the next test shows.
  EXPECT_EQ(choose_decoder_session({1, 2}, 3), std::nullopt);
}

TEST(OrtPromptDecoder, APointCountWithoutASessionIsRefused) {
  // The decoder is given point counts but no sessions at all, so the refusal has to come before a
  // session is touched.
  OrtPromptDecoder decoder({2, 4}, {}, model_description(ModelRole::Decoder));
  auto features = zero_image_features();
  ASSERT_TRUE(features.ok());
  auto outputs = decoder.decode(*features, prompt(3, 0, 0));
  ASSERT_FALSE(outputs.ok());
  EXPECT_EQ(outputs.error().message, "no decoder session runs 3 points");
}

// Setup runs before each test, so each one gets a new decoder whose only bind so far is the
// warm-up. The exact bind counts below depend on that.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device is local to this function, so the encoder kept in the fixture has to go on
    // working after the device is gone.
    auto device = OrtSegmentationBackend().open_device("cpu");
    ASSERT_TRUE(device.ok());
    auto encoder = (*device)->load_encoder(model_set("complete"));
    ASSERT_TRUE(encoder.ok()) << encoder.error().message;
    encoder_ = std::move(*encoder);
    auto decoder =
        build_prompt_decoder(model_set("complete"), model_description(ModelRole::Decoder), kCpu);
    ASSERT_TRUE(decoder.ok()) << decoder.error().message;
    decoder_ = std::move(*decoder);
    // Uniform pictures in two colours give features that differ in their red value, which the
    // first logit then exposes.
    red_ = encode_uniform(*encoder_, 255, 0, 0);
    black_ = encode_uniform(*encoder_, 0, 0, 0);
  }

  // The first logit of mask token `token` of a decode.
  static float first_logit(const DecoderOutputs& outputs, std::uint64_t token) {
    // A mask has 256 x 256 = 65536 logits, so token 1 starts at index 65536 and token 3 at 196608.
    // The checked access throws for a token outside the four masks.
    return outputs.mask_logits.data().at(token * 65536);
  }

  std::unique_ptr<ImageEncoder> encoder_;
  std::unique_ptr<OrtPromptDecoder> decoder_;
  std::shared_ptr<const ImageFeatures> red_;
  std::shared_ptr<const ImageFeatures> black_;
};

TEST_F(DecoderTest, OnTheCpuOneDynamicSessionWarmedUpOnZeroFeatures) {
  EXPECT_EQ(decoder_->point_counts(), (PointCounts{std::nullopt}));
  // One entry per session. The single bind comes from the trial run on zero features during the
  // build, so the tests below write their counts as 1 plus their own binds.
  EXPECT_EQ(decoder_->feature_binds(), std::vector<std::uint64_t>{1});
}

TEST_F(DecoderTest, DecodesPromptsOfAnyPointCountOnTheBoundFeatures) {
  for (std::uint64_t points : {1u, 2u, 3u, 4u, 5u, 64u}) {
    SCOPED_TRACE(points);
    // The point count changes from one call to the next while the features stay, so one session
    // has to accept varying input sizes.
    auto outputs = decoder_->decode(red_, prompt(points, 512, 256));
    ASSERT_TRUE(outputs.ok()) << outputs.error().message;
    EXPECT_EQ(outputs->mask_logits.shape(), (std::vector<std::uint64_t>{1, 4, 256, 256}));
    EXPECT_EQ(outputs->iou_scores.shape(), (std::vector<std::uint64_t>{1, 4}));
    // Token 0 = red feature + mean of the coordinates / 1024; token 1 its negation.
    const float m = normalised_red(255) + 384.0F / 1024.0F;
    // The mean of 512 and 256 is 384, and 384 / 1024 adds 0.375. The mean does not change with the
    // number of points, so one expected value serves each count.
    EXPECT_NEAR(first_logit(*outputs, 0), m, 1e-5);
    EXPECT_NEAR(first_logit(*outputs, 1), -m, 1e-5);
    EXPECT_NEAR(first_logit(*outputs, 2), m + 1, 1e-5);
  }
  // With the coordinates at zero their term vanishes, and what is left above the red feature is
  // the mask value 2. This shows that the mask input reaches the model.
  auto with_mask = decoder_->decode(red_, prompt(1, 0, 0, 2.0F));
  ASSERT_TRUE(with_mask.ok());
  EXPECT_NEAR(first_logit(*with_mask, 0), normalised_red(255) + 2.0F, 1e-5);
}

TEST_F(DecoderTest, FeaturesAreBoundOnlyWhenAnotherImageArrives) {
  ASSERT_TRUE(decoder_->decode(red_, prompt(1, 0, 0)).ok());
  ASSERT_TRUE(decoder_->decode(red_, prompt(2, 0, 0)).ok());
  // The second decode has another point count but the same features on the same session, so it
  // adds no bind.
  EXPECT_EQ(decoder_->feature_binds(), std::vector<std::uint64_t>{1 + 1});

  auto black = decoder_->decode(black_, prompt(1, 0, 0));
  ASSERT_TRUE(black.ok());
  EXPECT_NEAR(first_logit(*black, 0), normalised_red(0), 1e-5);
  // Only the latest features stay bound. Going back to red after black costs another bind, which
  // makes three: red, black, red. The logits confirm that each switch took effect.
  auto red = decoder_->decode(red_, prompt(1, 0, 0));
  ASSERT_TRUE(red.ok());
  EXPECT_NEAR(first_logit(*red, 0), normalised_red(255), 1e-5);
  EXPECT_EQ(decoder_->feature_binds(), std::vector<std::uint64_t>{1 + 3});
}

TEST_F(DecoderTest, FeaturesAreComparedByIdentityNotContent) {
  // The same colour encoded twice gives equal values in a different object, and that counts as
  // another image. A caller who wants to save the bind has to pass the same features object again.
  const auto another_red = encode_uniform(*encoder_, 255, 0, 0);
  ASSERT_TRUE(decoder_->decode(red_, prompt(1, 0, 0)).ok());
  ASSERT_TRUE(decoder_->decode(another_red, prompt(1, 0, 0)).ok());
  EXPECT_EQ(decoder_->feature_binds(), std::vector<std::uint64_t>{1 + 2});
}

// A type of features that the decoder cannot read, since it does not hold this backend's tensors.
class ForeignFeatures final : public ImageFeatures {};

TEST_F(DecoderTest, ForeignFeaturesAreRefusedAndNothingIsBound) {
  ASSERT_TRUE(decoder_->decode(red_, prompt(1, 0, 0)).ok());
  // The refusal must come before the binding changes. Otherwise the decode of the red features
  // below would bind them again and the count would be 3 instead of 2.
  auto foreign = decoder_->decode(std::make_shared<ForeignFeatures>(), prompt(1, 0, 0));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message,
            "the image features were made by another segmentation backend");
  auto red = decoder_->decode(red_, prompt(1, 0, 0));
  ASSERT_TRUE(red.ok());
  EXPECT_NEAR(first_logit(*red, 0), normalised_red(255), 1e-5);
  EXPECT_EQ(decoder_->feature_binds(), std::vector<std::uint64_t>{1 + 1});
}

TEST_F(DecoderTest, KeepsWorkingAfterAFailedRun) {
  // Black is bound first, so that the failing decode has to switch to red and the failure falls
  // after a change of features.
  ASSERT_TRUE(decoder_->decode(black_, prompt(1, 0, 0)).ok());
  DecoderInputs bad = prompt(1, 0, 0);
  // Only the mask has a wrong size, 128 instead of 256 on a side. The features and the points are
  // valid, so the run itself is what fails.
  bad.mask_input = Tensor::zeros({1, 1, 128, 128});
  auto failed = decoder_->decode(red_, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(
      testing::StartsWith(failed.error().message, "failed to run the segmentation decoder: "));

  // The red features were bound before the run failed; the next decode uses them as they are.
  auto red = decoder_->decode(red_, prompt(1, 0, 0));
  ASSERT_TRUE(red.ok()) << red.error().message;
  EXPECT_NEAR(first_logit(*red, 0), normalised_red(255), 1e-5);
  // A switch to other features and another point count must also work after the failure, not just
  // a repeat of the same image.
  auto black = decoder_->decode(black_, prompt(3, 0, 0));
  ASSERT_TRUE(black.ok()) << black.error().message;
  EXPECT_NEAR(first_logit(*black, 0), normalised_red(0), 1e-5);
}

TEST(BuildPromptDecoder, AFailedWarmUpNamesThePointCountOfTheSession) {
  // The dynamic session has no point count of its own, so its trial run uses 3 and the message
  // names that number. The full chain is compared because the context and the cause are separate
  // links.
  auto fixed = build_prompt_decoder(model_set("decoder_five_points_only"),
                                    model_description(ModelRole::Decoder), kCpu);
  ASSERT_FALSE(fixed.ok());
  const std::string prefix =
      "failed to run the decoder session for 3 points: failed to run the segmentation decoder: ";
  EXPECT_TRUE(testing::StartsWith(error_chain(fixed.error()), prefix));

  // Here the trial run goes through, and reading the output finds the wrong type. The warm-up
  // therefore covers the result as well as the run.
  auto half_floats = build_prompt_decoder(model_set("decoder_float16_logits"),
                                          model_description(ModelRole::Decoder), kCpu);
  ASSERT_FALSE(half_floats.ok());
  EXPECT_EQ(error_chain(half_floats.error()),
            "failed to run the decoder session for 3 points: decoder output mask_logits is not a "
            "float32 tensor: the tensor holds 16-bit floats");
}

TEST(BuildPromptDecoder, LoaderErrorsPassThroughUnchanged) {
  // No text about the decoder session is put in front: a failure before the trial run keeps the
  // loader's own words.
  auto missing =
      build_prompt_decoder(model_set("no_such_set"), model_description(ModelRole::Decoder), kCpu);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(error_chain(missing.error()),
            "segmentation decoder model " +
                (model_set("no_such_set") / "point_decoder.onnx").string() + " does not exist");
  auto directml = build_prompt_decoder(model_set("complete"), model_description(ModelRole::Decoder),
                                       {SegmentationDeviceChoice::Kind::DirectMl, 0});
  ASSERT_FALSE(directml.ok());
  // The outermost message is compared, not the chain, so a context wrapped around the loader's
  // error would make this fail.
  EXPECT_TRUE(testing::StartsWith(directml.error().message,
                                  "failed to register the directml:0 execution provider: "));
}

TEST(ReadDecoderOutput, MissingOrNonFloatOutputs) {
  RunOutputs outputs;
  Ort::AllocatorWithDefaultOptions allocator;
  const std::array<std::int64_t, 1> shape{2};
  outputs.names = {"mask_logits"};
  // The integers are never set; the reader has to refuse the tensor by its element type, without
  // using its contents.
  outputs.values.push_back(
      Ort::Value::CreateTensor<std::int64_t>(allocator, shape.data(), shape.size()));
  // One output is absent and the other present with the wrong type, so a single value is enough
  // for both failures.
  auto missing = read_decoder_output(outputs, "iou_scores");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing decoder output iou_scores");
  auto integers = read_decoder_output(outputs, "mask_logits");
  ASSERT_FALSE(integers.ok());
  EXPECT_EQ(integers.error().message,
            "decoder output mask_logits is not a float32 tensor: the tensor holds 64-bit integers");
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
