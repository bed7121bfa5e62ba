/*
 * Checks the resize to a long edge of 1024 without an outside reference: the output size and its
 * rounding, the cases where pixels must come through unchanged, and the refusal of buffers that do
 * not fit their stated size. The refusal test also feeds the same buffers to the SAM 2
 * preprocessing, which must answer with the same messages. The tests share only the seeded noise
 * helper and keep no state between them.
 */
#include "service/segmentation/long_edge_resize.h"
#include "service/segmentation/sam2.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane::cortex::service::segmentation {
namespace {

std::vector<std::uint8_t> random_pixels(std::uint64_t width, std::uint64_t height, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> pixels(width * height * 3);
  for (auto& p : pixels) p = static_cast<std::uint8_t>(random());
  return pixels;
}

TEST(ResizeToLongEdge1024, TheLongEdgeBecomes1024AndTheShortOneIsRoundedToEven) {
  struct Case {
    std::uint64_t width, height, new_width, new_height;
  };
  // 4096x10 scales by a quarter to 2.5, and the tie goes to the even 2. 4096x1 would give 0.25,
  // yet the short edge must stay at least 1. 1500x1689 gives 909.4 and so 909.
  const std::vector<Case> cases{
      {512, 300, 1024, 600}, {300, 512, 600, 1024},    {4096, 10, 1024, 2},
      {4096, 1, 1024, 1},    {1, 4096, 1, 1024},       {1500, 1689, 909, 1024},
      {1, 1, 1024, 1024},    {2048, 2048, 1024, 1024}, {1024, 7, 1024, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    const auto pixels = random_pixels(c.width, c.height, 1);
    auto image = resize_to_long_edge_1024(pixels, c.width, c.height);
    ASSERT_TRUE(image.ok()) << image.error().message;
    EXPECT_EQ(image->width, c.new_width);
    EXPECT_EQ(image->height, c.new_height);
    EXPECT_EQ(image->pixels.size(), c.new_width * c.new_height * 3);
  }
}

TEST(ResizeToLongEdge1024, ALongEdgeOf1024KeepsThePixels) {
  for (const auto& [width, height] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {1024, 1024}, {1024, 333}, {17, 1024}}) {
    const auto pixels = random_pixels(width, height, 2);
    auto image = resize_to_long_edge_1024(pixels, width, height);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image->pixels, pixels);
  }
}

// Enlarging 37x11 blends neighbours nearly everywhere, so weights that do not add up to one would
// shift a value. The 255 would also expose overflow, and three different values expose mixed
// channels.
TEST(ResizeToLongEdge1024, AUniformImageStaysUniform) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 37 * 11; ++i) pixels.insert(pixels.end(), {255, 128, 1});
  auto image = resize_to_long_edge_1024(pixels, 37, 11);
  ASSERT_TRUE(image.ok());
  for (std::size_t i = 0; i < image->pixels.size(); i += 3) {
    ASSERT_EQ(image->pixels[i], 255);
    ASSERT_EQ(image->pixels[i + 1], 128);
    ASSERT_EQ(image->pixels[i + 2], 1);
  }
}

TEST(Rgb8Buffers, TheEncoderInputAndTheResizeRefuseWrongBuffers) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    const char* message;
  };
  // 299 and 301 miss the needed 300 bytes by one on either side. For 0x10 the byte count does
  // match, 0 for 0, so the empty side itself must be the reason to refuse.
  const std::vector<Case> cases{
      {10, 10, 299, "RGB8 image 10x10 needs 300 bytes, got 299"},
      {10, 10, 301, "RGB8 image 10x10 needs 300 bytes, got 301"},
      {0, 10, 0, "RGB8 image 0x10 needs 0 bytes, got 0"},
      {10, 0, 3, "RGB8 image 10x0 needs 0 bytes, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<std::uint8_t> pixels(c.bytes);
    auto resized = resize_to_long_edge_1024(pixels, c.width, c.height);
    ASSERT_FALSE(resized.ok());
    EXPECT_EQ(resized.error().message, c.message);
    auto encoded = preprocess_sam2_image(pixels, c.width, c.height);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().message, c.message);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
