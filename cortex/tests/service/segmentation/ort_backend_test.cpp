/*
 * Drives the ONNX Runtime backend through its public interfaces: a device text opens a device, the
 * device loads models from a set directory, and the models turn painted pictures into tensors. The
 * head and subject outputs then go through the real post-processing, so the expected boxes and
 * alpha values check both together. Features from the encoder feed the two heads, which accept
 * only features of this backend. Small altered model sets show which faults surface while loading
 * and which only at the first run.
 */
#include "service/segmentation/ort_backend.h"

#include "decoder_test_support.h"
#include "segmentation_test_support.h"
#include "service/segmentation/error_chain.h"
#include "service/segmentation/long_edge_resize.h"
#include "service/segmentation/people_detection.h"
#include "service/segmentation/s3od.h"
#include "service/segmentation/sam2.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::segmentation {
namespace {

using testing::model_set;
using testing::Picture;

// Throws instead of asserting because the fatal GoogleTest assertions work only in functions that
// return void. The framework reports the exception as a failure of the running test.
std::unique_ptr<SegmentationDevice> open(std::string_view text) {
  auto device = segmentation_backend_factory()->open_device(text);
  if (!device) throw std::runtime_error(device.error().message);
  return std::move(*device);
}

// Gives a readable text for both results, so a test can compare it directly: a load that wrongly
// succeeds shows up as "(loaded)" in the mismatch, and no error is read from a successful result.
template <typename Loaded>
std::string load_error(const base::Result<Loaded>& loaded) {
  return loaded.ok() ? "(loaded)" : error_chain(loaded.error());
}

// Produces the tensor that the encoder takes; the sky head test passes the same tensor on as that
// model's own pixel input.
Tensor encoder_input(const Picture& picture) {
  auto input = preprocess_sam2_image(picture.pixels, static_cast<std::uint32_t>(picture.width),
                                     static_cast<std::uint32_t>(picture.height));
  if (!input) throw std::runtime_error(input.error().message);
  return std::move(*input);
}

// Adds nothing to the base class. It stands for features that this backend did not make and
// therefore cannot read.
class ForeignFeatures final : public ImageFeatures {};

// The complete set's models on the CPU, loaded once for the suite.
class CompleteSetTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite and without a fixture object.
  // No decoder is loaded, as none of these tests decodes a prompt.
  static void SetUpTestSuite() {
    device_ = open("cpu");
    const auto dir = model_set("complete");
    encoder_ = loaded(device_->load_encoder(dir));
    head_ = loaded(device_->load_people_sky_head(dir));
    subject_ = loaded(device_->load_subject_model(dir));
    sky_head_ = loaded(device_->load_sky_head(dir));
  }
  // Static members would otherwise live until the program exits. The models go first and the
  // device that loaded them last.
  static void TearDownTestSuite() {
    encoder_.reset();
    head_.reset();
    subject_.reset();
    sky_head_.reset();
    device_.reset();
  }

  template <typename Model>
  static std::unique_ptr<Model> loaded(base::Result<std::unique_ptr<Model>> model) {
    // The whole chain is thrown, not just the outermost message, since a load failure may wrap the
    // cause in a context.
    if (!model) throw std::runtime_error(error_chain(model.error()));
    return std::move(*model);
  }

  // The result is shared and constant. Where a test writes *encode(picture) inside a call, the
  // temporary pointer keeps the features alive until that full expression ends.
  static std::shared_ptr<const ImageFeatures> encode(const Picture& picture) {
    auto features = encoder_->encode(encoder_input(picture));
    if (!features) throw std::runtime_error(features.error().message);
    return *features;
  }

  // Static because the suite setup has no object to fill. The tests share these models, so a test
  // must not replace or reset one.
  static inline std::unique_ptr<SegmentationDevice> device_;
  static inline std::unique_ptr<ImageEncoder> encoder_;
  static inline std::unique_ptr<PeopleSkyHead> head_;
  static inline std::unique_ptr<SubjectModel> subject_;
  static inline std::unique_ptr<SkyHead> sky_head_;
};

TEST(OrtSegmentationBackend, LoadsAllFiveModelsOnTheCpu) {
  const auto device = open("cpu");
  const auto dir = model_set("complete");
  auto encoder = device->load_encoder(dir);
  // Expectations rather than assertions: the loads do not depend on each other, and one broken
  // model should not hide the state of the rest.
  EXPECT_TRUE(encoder.ok()) << load_error(encoder);
  auto decoder = device->load_decoder(dir);
  EXPECT_TRUE(decoder.ok()) << load_error(decoder);
  auto head = device->load_people_sky_head(dir);
  EXPECT_TRUE(head.ok()) << load_error(head);
  auto subject = device->load_subject_model(dir);
  EXPECT_TRUE(subject.ok()) << load_error(subject);
  auto sky_head = device->load_sky_head(dir);
  EXPECT_TRUE(sky_head.ok()) << load_error(sky_head);
}

TEST(OrtSegmentationBackend, DirectMlDevicesFailToRegisterTheirProvider) {
  // The default device of a load request is DirectML; this platform has none, so the first
  // model fails and nothing falls back to the CPU.
  for (const auto& [text, label] : std::vector<std::pair<const char*, const char*>>{
           {"", "directml:0"}, {"directml", "directml:0"}, {"directml:7", "directml:7"}}) {
    SCOPED_TRACE(text);
    // Opening must succeed here, or the helper would throw. The provider is tried only once a
    // model is loaded, so that is where a caller has to expect the failure.
    const auto device = open(text);
    auto encoder = device->load_encoder(model_set("complete"));
    const std::string prefix =
        std::string("failed to register the ") + label + " execution provider: ";
    EXPECT_TRUE(testing::StartsWith(load_error(encoder), prefix));
  }
}

TEST(OrtSegmentationBackend, LoadErrorsNameTheBrokenModel) {
  const auto device = open("cpu");
  // Rebuilds the path as the loader prints it: set directory, then file name.
  const auto path = [](const char* set, const char* file) {
    return (model_set(set) / file).string();
  };
  EXPECT_EQ(
      load_error(device->load_sky_head(model_set("no_sky_head"))),
      "segmentation sky_head model " + path("no_sky_head", "sky_head.onnx") + " does not exist");
  EXPECT_EQ(load_error(device->load_encoder(model_set("encoder_is_directory"))),
            "segmentation encoder model " + path("encoder_is_directory", "point_encoder.onnx") +
                " does not exist");
  EXPECT_EQ(load_error(device->load_encoder(model_set("encoder_input_named_image"))),
            path("encoder_input_named_image", "point_encoder.onnx") +
                " has no input \"pixel_values\"; inputs: [\"image\"]");
  EXPECT_EQ(load_error(device->load_decoder(model_set("decoder_no_iou_scores"))),
            path("decoder_no_iou_scores", "point_decoder.onnx") +
                " has no output \"iou_scores\"; outputs: [\"mask_logits\"]");
  // The names in this file are right, so the name check passes and only a trial run at load
  // reveals the wrong channel count. The context of that run comes first, then the cause.
  EXPECT_EQ(load_error(device->load_people_sky_head(model_set("head_center_offset_4"))),
            "failed to run the people and sky head at load: head output center_offset has shape "
            "[1, 4, 64, 64], expected [1, 2, 64, 64]");
  EXPECT_EQ(load_error(device->load_sky_head(model_set("sky_alpha_512"))),
            "failed to run the sky head at load: sky head output sky_alpha has shape "
            "[1, 1, 512, 512], expected [1, 1, 1024, 1024]");
  // The decoder is tried with three points at load, so a model that cannot take that number fails
  // here and not at the first prompt.
  const std::string warm_up =
      load_error(device->load_decoder(model_set("decoder_five_points_only")));
  EXPECT_TRUE(testing::StartsWith(warm_up,
                                  "failed to run the decoder session for 3 points: failed to run "
                                  "the segmentation decoder: "));
}

TEST_F(CompleteSetTest, EncoderOutputsAreCheckedAndKeptAsRuntimeValues) {
  Picture picture(64, 32, testing::kBlack);
  picture.fill(0, 0, 32, 32, testing::kRed);
  const auto features = encode(picture);
  // Recovers the backend's own type from the general interface; this fails for features of another
  // kind.
  auto ours = ort_features(*features);
  ASSERT_TRUE(ours.ok());
  auto embed = view_float_tensor((*ours)->image_embed);
  ASSERT_TRUE(embed.ok());
  EXPECT_EQ(embed->shape, (std::vector<std::int64_t>{1, 256, 64, 64}));
  // Channel 0 holds the red mean of each 16 x 16 block: red on the left, black on the right.
  EXPECT_NEAR(embed->values[0], testing::normalised_red(255), 1e-5);
  EXPECT_NEAR(embed->values[63], testing::normalised_red(0), 1e-5);
  EXPECT_EQ(embed->values[3 * 4096], 0.0F);

  auto wrong_size = encoder_->encode(Tensor::zeros({1, 3, 512, 512}));
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_TRUE(
      testing::StartsWith(wrong_size.error().message, "failed to run the segmentation encoder: "));

  // This set loads without complaint although its output has the wrong type: for the encoder the
  // element type is checked when it runs, not when it loads.
  auto half_floats = device_->load_encoder(model_set("encoder_float16_embed"));
  ASSERT_TRUE(half_floats.ok()) << load_error(half_floats);
  auto refused = (*half_floats)->encode(encoder_input(picture));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "encoder output image_embed is not a float32 tensor: the tensor holds 16-bit floats");
}

TEST_F(CompleteSetTest, HeadsRefuseFeaturesOfAnotherBackend) {
  const ForeignFeatures foreign;
  auto head_run = head_->run(foreign);
  ASSERT_FALSE(head_run.ok());
  EXPECT_EQ(head_run.error().message, kForeignFeatures);
  // The pixel tensor has the proper size, so the foreign features are the only thing left to
  // refuse.
  auto sky_run = sky_head_->run(foreign, Tensor::zeros({1, 3, 1024, 1024}));
  ASSERT_FALSE(sky_run.ok());
  EXPECT_EQ(sky_run.error().message, kForeignFeatures);
}

TEST_F(CompleteSetTest, TheHeadPlacesPeopleOnRedBlocks) {
  Picture picture(1024, 1024, testing::kBlack);
  picture.fill(800, 320, 816, 336, testing::kRed);  // cell row 20, column 50
  picture.fill(160, 480, 176, 496, testing::kRed);  // cell row 30, column 10
  // A cell covers 16 x 16 pixels: 800 / 16 = 50 and 320 / 16 = 20 for the first block.
  auto outputs = head_->run(*encode(picture));
  ASSERT_TRUE(outputs.ok()) << outputs.error().message;
  EXPECT_EQ(outputs->presence_logits.shape(), (std::vector<std::uint64_t>{1, 2}));

  auto people = detect_people(0.5F, 0.3F, *outputs, picture.pixels, 1024, 1024);
  ASSERT_TRUE(people.ok()) << people.error().message;
  ASSERT_EQ(people->persons.size(), 2u) << people->message;
  EXPECT_GT(people->presence, 0.9F);
  // The centre is 10.5, 30.5, the middle of cell column 10 and row 30, with 2 cells to each side.
  // This block was painted second yet comes first, so the order of persons is not the order of
  // painting.
  EXPECT_EQ(people->persons[0].box, (GridBox{8.5F, 28.5F, 12.5F, 32.5F}));
  EXPECT_EQ(people->persons[1].box, (GridBox{48.5F, 18.5F, 52.5F, 22.5F}));

  Picture empty(1024, 1024, testing::kBlack);
  auto empty_outputs = head_->run(*encode(empty));
  ASSERT_TRUE(empty_outputs.ok());
  // A picture without people is a successful result with an empty list and an explaining message,
  // not an error.
  auto nobody = detect_people(0.5F, 0.3F, *empty_outputs, empty.pixels, 1024, 1024);
  ASSERT_TRUE(nobody.ok());
  EXPECT_TRUE(nobody->persons.empty());
  EXPECT_TRUE(testing::StartsWith(nobody->message, "No people found: person presence 0.0"));
}

TEST_F(CompleteSetTest, TheSubjectModelFindsTheRedSquare) {
  Picture picture(2000, 1000, testing::kBlack);
  // The resize to 1024 x 512 scales by 0.512, so the square covers about columns 410 to 614 and
  // rows 154 to 358. The point at column 512, row 256 lies inside it and the one at 10, 10 well
  // outside.
  picture.fill(800, 300, 1200, 700, testing::kRed);
  auto analysis = resize_to_long_edge_1024(picture.pixels, 2000, 1000);
  ASSERT_TRUE(analysis.ok());
  auto input = s3od_input(*analysis);
  ASSERT_TRUE(input.ok());
  auto outputs = subject_->run(*input);
  ASSERT_TRUE(outputs.ok()) << outputs.error().message;
  // Passing the analysis size makes the alpha come back at 1024 x 512, the size of the resized
  // picture, which the index arithmetic below relies on.
  auto result = s3od_output(outputs->masks, outputs->iou_scores, analysis->width, analysis->height);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const S3odResult& r = **result;
  EXPECT_EQ(r.width, 1024u);
  EXPECT_EQ(r.height, 512u);
  EXPECT_FLOAT_EQ(r.score, 0.9F);
  EXPECT_GT(r.alpha[256 * 1024 + 512], 0.5F);  // centre of the square
  EXPECT_LT(r.alpha[10 * 1024 + 10], 0.5F);

  // Unlike the people and sky head and the sky head, the subject model loads despite a wrong
  // output shape; the shape is refused at the first run.
  auto four_scores = device_->load_subject_model(model_set("subject_iou_scores_4"));
  ASSERT_TRUE(four_scores.ok());
  auto refused = (*four_scores)->run(*input);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "S3OD output iou_scores has shape [1, 4], expected [1, 3]");

  auto wrong_size = subject_->run(Tensor::zeros({1, 3, 10, 10}));
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_TRUE(testing::StartsWith(wrong_size.error().message, "failed to run S3OD: "));
}

TEST_F(CompleteSetTest, TheSkyHeadFindsTheBlueBand) {
  Picture picture(300, 200, testing::kBlack);
  picture.fill(0, 0, 300, 50, testing::kBlue);
  const auto features = encode(picture);
  auto alpha = sky_head_->run(*features, encoder_input(picture));
  ASSERT_TRUE(alpha.ok()) << alpha.error().message;
  // The alpha has this fixed size whatever the size of the picture. The band fills 50 of 200 rows,
  // which become 256 of 1024, so row 100 lies in it and row 800 does not.
  EXPECT_EQ(alpha->shape(), (std::vector<std::uint64_t>{1, 1, 1024, 1024}));
  EXPECT_GT(alpha->data()[100 * 1024 + 500], 0.5F);  // top quarter: the band
  EXPECT_LT(alpha->data()[800 * 1024 + 500], 0.5F);

  // The features are the good ones from above, so only the size of the pixel tensor can make the
  // run fail.
  auto wrong_size = sky_head_->run(*features, Tensor::zeros({1, 3, 10, 10}));
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_TRUE(testing::StartsWith(wrong_size.error().message, "failed to run the sky head: "));
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
