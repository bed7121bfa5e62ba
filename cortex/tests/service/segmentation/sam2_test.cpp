/*
 * Checks how an image becomes the SAM 2 input tensor, first through the one-dimensional filter
 * taps and then through the whole preprocessing. The resize_weights tests pin, for each output
 * position, the first source index and the weights applied from there on. The
 * preprocess_sam2_image tests then feed interleaved RGB bytes and read back planar floats of shape
 * [1, 3, 1024, 1024]. Most comparisons are exact, so the helpers that compute expected values must
 * round as the code under test does.
 */
#include "service/segmentation/sam2.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane::cortex::service::segmentation {
namespace {

// Divides in double and narrows once at the end, because the results are compared with EXPECT_EQ
// and a different rounding could change the last bit.
std::vector<float> divided(std::vector<float> raw, float sum) {
  for (float& w : raw) w = static_cast<float>(static_cast<double>(w) / sum);
  return raw;
}

TEST(ResizeWeights, ReducingFourTimesUsesAWidenedTriangle) {
  const ResizeWeights taps = resize_weights(4096, 1024);
  ASSERT_EQ(taps.starts.size(), 1024u);
  for (const std::uint64_t i : {1u, 100u, 511u, 1022u}) {
    SCOPED_TRACE(i);
    // Output i is centred at 4 * (i + 0.5) = 4i + 2 in source coordinates and the triangle reaches
    // 4 to each side, so the taps run from 4i - 2 to 4i + 5. The first pixel centre lies 3.5 away
    // and gets (1 - 3.5 / 4) / 4 = 1/32.
    EXPECT_EQ(taps.starts[i], 4 * i - 2);
    EXPECT_EQ(taps.weights[i], (std::vector<float>{1.0F / 32, 3.0F / 32, 5.0F / 32, 7.0F / 32,
                                                   7.0F / 32, 5.0F / 32, 3.0F / 32, 1.0F / 32}));
  }
  // At the border the taps outside the image are dropped and the rest are rescaled to sum to 1.
  // Output 0 is centred at 2, so two of its eight taps fall away and the remaining six sum to 3.5.
  EXPECT_EQ(taps.starts[0], 0u);
  EXPECT_EQ(taps.weights[0], divided({0.625F, 0.875F, 0.875F, 0.625F, 0.375F, 0.125F}, 3.5F));
  EXPECT_EQ(taps.starts[1023], 4090u);
  EXPECT_EQ(taps.weights[1023], divided({0.125F, 0.375F, 0.625F, 0.875F, 0.875F, 0.625F}, 3.5F));
}

TEST(ResizeWeights, EnlargingTwiceInterpolatesLinearly) {
  const ResizeWeights taps = resize_weights(512, 1024);
  EXPECT_EQ(taps.starts[0], 0u);
  EXPECT_EQ(taps.weights[0], std::vector<float>{1.0F});
  // Output 1 is centred at 1.5 / 2 = 0.75, which is 0.25 from the centre of source pixel 0 and
  // 0.75 from that of pixel 1, hence the weights 0.75 and 0.25.
  EXPECT_EQ(taps.starts[1], 0u);
  EXPECT_EQ(taps.weights[1], (std::vector<float>{0.75F, 0.25F}));
  EXPECT_EQ(taps.starts[2], 0u);
  EXPECT_EQ(taps.weights[2], (std::vector<float>{0.25F, 0.75F}));
  EXPECT_EQ(taps.starts[1023], 511u);
  EXPECT_EQ(taps.weights[1023], std::vector<float>{1.0F});
}

TEST(ResizeWeights, SameLengthAndSinglePixel) {
  const ResizeWeights same = resize_weights(1024, 1024);
  for (std::uint64_t i = 0; i < 1023; ++i) {
    ASSERT_EQ(same.starts[i], i);
    // The neighbour exactly one pixel away stays in the list with weight 0; only the last output,
    // which has no right neighbour, holds a single tap.
    ASSERT_EQ(same.weights[i], (std::vector<float>{1.0F, 0.0F}));
  }
  EXPECT_EQ(same.starts[1023], 1023u);
  EXPECT_EQ(same.weights[1023], std::vector<float>{1.0F});

  const ResizeWeights single = resize_weights(1, 1024);
  for (std::uint64_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(single.starts[i], 0u);
    ASSERT_EQ(single.weights[i], std::vector<float>{1.0F});
  }
}

float normalised(std::uint8_t byte, int channel) {
  return (static_cast<float>(byte) / 255.0F + -kPixelMean[channel]) / kPixelStd[channel];
}

TEST(PreprocessSam2Image, A1024SquareOnlyScalesAndNormalises) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> pixels(1024 * 1024 * 3);
  for (auto& p : pixels) p = static_cast<std::uint8_t>(random());
  auto tensor = preprocess_sam2_image(pixels, 1024, 1024);
  ASSERT_TRUE(tensor.ok()) << tensor.error().message;
  EXPECT_EQ(tensor->shape(), (std::vector<std::uint64_t>{1, 3, 1024, 1024}));
  for (std::uint64_t p = 0; p < 1024 * 1024; ++p) {
    for (int c = 0; c < 3; ++c) {
      // Input is interleaved (p * 3 + c) while the tensor stores one plane of 1024 * 1024 =
      // 1048576 values per channel.
      ASSERT_EQ(tensor->data()[c * 1048576 + p], normalised(pixels[p * 3 + c], c))
          << "pixel " << p << " channel " << c;
    }
  }
}

TEST(PreprocessSam2Image, OnePixelFillsTheSquare) {
  const std::vector<std::uint8_t> pixel{200, 100, 0};
  auto tensor = preprocess_sam2_image(pixel, 1, 1);
  ASSERT_TRUE(tensor.ok());
  for (int c = 0; c < 3; ++c) {
    const float expected = normalised(pixel[c], c);
    // The step of 4099 is four rows and three columns, so the samples move across columns instead
    // of staying in one.
    for (std::uint64_t p = 0; p < 1024 * 1024; p += 4099) {
      ASSERT_EQ(tensor->data()[c * 1048576 + p], expected);
    }
  }
}

TEST(PreprocessSam2Image, EachAxisHasItsOwnScale) {
  // 2000 x 500: a vertical stripe pattern survives the row enlargement unchanged per column
  // and is averaged across columns by the reduction.
  std::vector<std::uint8_t> pixels(2000 * 500 * 3);
  for (std::uint64_t y = 0; y < 500; ++y) {
    for (std::uint64_t x = 0; x < 2000; ++x) {
      for (int c = 0; c < 3; ++c) pixels[(y * 2000 + x) * 3 + c] = x < 1000 ? 0 : 255;
    }
  }
  auto tensor = preprocess_sam2_image(pixels, 2000, 500);
  ASSERT_TRUE(tensor.ok());
  for (std::uint64_t y : {0u, 511u, 1023u}) {
    EXPECT_EQ(tensor->data()[y * 1024 + 0], normalised(0, 0));
    EXPECT_EQ(tensor->data()[y * 1024 + 1023], normalised(255, 0));
    // Column 511 is centred at 511.5 * 2000 / 1024, about 999.02, with a reach of about 1.95. It
    // therefore mixes black pixels up to 999 with white pixel 1000, whose centre is 1000.5.
    const float middle = tensor->data()[y * 1024 + 511];
    EXPECT_GT(middle, normalised(0, 0));
    EXPECT_LT(middle, normalised(255, 0));
  }
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
