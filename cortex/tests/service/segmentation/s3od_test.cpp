/*
 * Checks both ends of the S3OD model without running it. s3od_input places an image unscaled in
 * the middle of a 1024 x 1024 black canvas and normalises it into three colour planes; s3od_output
 * picks the best of three candidate masks and cuts the same centred area back out. The two must
 * agree on the offset, or the alpha would be shifted against the image. Images larger than the
 * canvas are refused on both sides.
 */
#include "service/segmentation/s3od.h"
#include "service/segmentation/sam2.h"

#include "segmentation_test_support.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::segmentation {
namespace {

using testing::Picture;

float normalised(double byte, int channel) {
  // Works in double and narrows once at the end, since the tensor values are compared exactly and
  // rounding in between could change the last bit.
  return static_cast<float>((byte / 255.0 - static_cast<double>(kPixelMean[channel])) /
                            static_cast<double>(kPixelStd[channel]));
}

TEST(S3odInput, CentresTheImageOnABlackCanvas) {
  Picture picture(1024, 683, {255, 128, 0});
  auto tensor = s3od_input(picture.image());
  ASSERT_TRUE(tensor.ok()) << tensor.error().message;
  EXPECT_EQ(tensor->shape(), (std::vector<std::uint64_t>{1, 3, 1024, 1024}));
  const std::uint8_t colour[3] = {255, 128, 0};
  for (int c = 0; c < 3; ++c) {
    // The colours lie in separate planes of 1024 x 1024 = 1048576 values each, not interleaved as
    // in the image.
    const float* plane = tensor->data().data() + c * 1048576;
    // The image starts at row (1024 - 683) / 2 = 170, rounded down, and ends at row 852. The
    // border holds normalised black, which is a different value for each channel, not a plain 0.
    EXPECT_EQ(plane[169 * 1024 + 5], normalised(0, c)) << "border above";
    EXPECT_EQ(plane[170 * 1024 + 0], normalised(colour[c], c)) << "first image row";
    EXPECT_EQ(plane[852 * 1024 + 1023], normalised(colour[c], c)) << "last image row";
    EXPECT_EQ(plane[853 * 1024 + 5], normalised(0, c)) << "border below";
  }
}

TEST(S3odInput, AnOddRemainderGoesToTheRightAndBottom) {
  Picture picture(3, 3, {255, 255, 255});
  auto tensor = s3od_input(picture.image());
  ASSERT_TRUE(tensor.ok());
  const float white = normalised(255, 0);
  const float black = normalised(0, 0);
  // (1024 - 3) / 2 = 510: columns 510 to 512 hold the image, 513 is border.
  EXPECT_EQ(tensor->data()[510 * 1024 + 509], black);
  EXPECT_EQ(tensor->data()[510 * 1024 + 510], white);
  EXPECT_EQ(tensor->data()[512 * 1024 + 512], white);
  EXPECT_EQ(tensor->data()[513 * 1024 + 512], black);
  EXPECT_EQ(tensor->data()[512 * 1024 + 513], black);
}

TEST(S3odInput, RefusesImagesThatDoNotFitTheCanvas) {
  struct Case {
    Rgb8Image image;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({Picture(1025, 10, testing::kBlack).image(),
                   "S3OD input image 1025x10 with 30750 bytes does not fit 1024x1024"});
  cases.push_back({Picture(10, 1025, testing::kBlack).image(),
                   "S3OD input image 10x1025 with 30750 bytes does not fit 1024x1024"});
  // The size fits, but 2 x 2 pixels need 12 bytes. A wrong byte count gets the same message as a
  // wrong size.
  cases.push_back({Rgb8Image{std::vector<std::uint8_t>(11), 2, 2},
                   "S3OD input image 2x2 with 11 bytes does not fit 1024x1024"});
  for (const Case& c : cases) {
    auto tensor = s3od_input(c.image);
    ASSERT_FALSE(tensor.ok());
    EXPECT_EQ(tensor.error().message, c.message);
  }
}

Tensor masks_with_plane_values() {
  std::vector<float> data(3 * 1048576);
  for (std::uint64_t plane = 0; plane < 3; ++plane) {
    for (std::uint64_t p = 0; p < 1048576; ++p) {
      // Values within a plane stay below about 0.105 and planes are 10 apart, so a value shows
      // which plane it came from.
      data[plane * 1048576 + p] = static_cast<float>(plane * 10) + static_cast<float>(p) * 1e-7F;
    }
  }
  return std::move(Tensor::make({1, 3, 1024, 1024}, std::move(data)).value());
}

TEST(S3odOutput, CutsTheBestMaskOutOfTheCanvas) {
  const Tensor masks = masks_with_plane_values();
  const Tensor scores = std::move(Tensor::make({1, 3}, {0.2F, 0.7F, 0.5F}).value());
  auto result = s3od_output(masks, scores, 1024, 683);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The first star unwraps the result, the second follows the pointer it holds.
  const S3odResult& r = **result;
  EXPECT_EQ(r.width, 1024u);
  EXPECT_EQ(r.height, 683u);
  EXPECT_EQ(r.score, 0.7F);
  ASSERT_EQ(r.alpha.size(), 1024u * 683u);
  // Score 0.7 selects the middle mask, so reading starts one plane in. The first value is at row
  // 170, column 0, and the last at row 852, column 1023, the same rows that s3od_input fills for
  // this size.
  EXPECT_EQ(r.alpha.front(), masks.data()[1048576 + 170 * 1024]);
  EXPECT_EQ(r.alpha.back(), masks.data()[1048576 + 852 * 1024 + 1023]);
}

TEST(S3odOutput, EqualScoresChooseTheFirstMask) {
  const Tensor masks = masks_with_plane_values();
  const Tensor scores = std::move(Tensor::make({1, 3}, {0.4F, 0.4F, 0.4F}).value());
  auto result = s3od_output(masks, scores, 2, 2);
  ASSERT_TRUE(result.ok());
  // On a tie the lowest index wins, so this reads plane 0. A 2 x 2 image starts at (1024 - 2) / 2
  // = 511 in both directions.
  EXPECT_EQ((*result)->alpha[0], masks.data()[511 * 1024 + 511]);
  EXPECT_EQ((*result)->score, 0.4F);
}

TEST(S3odOutput, RefusesTensorsOfAnotherShape) {
  const Tensor masks = masks_with_plane_values();
  const Tensor scores = std::move(Tensor::make({1, 3}, {0.4F, 0.4F, 0.4F}).value());
  const Tensor small_masks = Tensor::zeros({1, 3, 512, 512});
  const Tensor four_scores = Tensor::zeros({1, 4});

  // Both tensors have the wrong shape, and the masks are reported because they are checked first.
  auto wrong_masks = s3od_output(small_masks, four_scores, 10, 10);
  ASSERT_FALSE(wrong_masks.ok());
  EXPECT_EQ(wrong_masks.error().message,
            "S3OD masks has shape [1, 3, 512, 512], expected [1, 3, 1024, 1024]");
  auto wrong_scores = s3od_output(masks, four_scores, 10, 10);
  ASSERT_FALSE(wrong_scores.ok());
  EXPECT_EQ(wrong_scores.error().message, "S3OD IoU scores has shape [1, 4], expected [1, 3]");
  // Here the tensors are right and the image size is not: a cutout 1025 wide would run over the
  // end of the canvas rows.
  auto too_large = s3od_output(masks, scores, 1025, 10);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message, "S3OD output for image 1025x10 does not fit 1024x1024");
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
