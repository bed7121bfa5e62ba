// Image pre-processing: crop geometry, the triangle resampler against golden values computed
// by fixtures/make_resample_golden.py, and the planar normalised output.

#include "service/clip/image_preprocess.h"
#include "tests/support/clip_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace orvane::cortex::service::clip {
namespace {

using testing::solid_image;

// The test image of the golden script: (37 x + 91 y + 53 c + 7 x y) mod 256.
embedding::RgbImage pattern_image(std::uint32_t width, std::uint32_t height) {
  // Pixels are appended row by row with the three channels side by side, so channel c of (x, y)
  // lies at (y * width + x) * 3 + c.
  embedding::RgbImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        // The remainder is taken before the cast, so the value fits a byte: x = 3, y = 2, c = 2
        // gives 111 + 182 + 106 + 42 = 441, stored as 185.
        image.pixels.push_back(
            static_cast<std::uint8_t>((37 * x + 91 * y + 53 * c + 7 * x * y) % 256));
      }
    }
  }
  return image;
}

TEST(CropGeometry, ShortSideToSizeThenCentre) {
  // The expected values are scaled width, scaled height, left and top. 1000 x 750 scales to 341.33
  // x 256, so 341, and the left edge is (341 - 256) / 2 = 42.5, cut to 42. 255 x 1000 gives a
  // height of 1003.92, which becomes 1004: the scaled side is rounded to nearest, the offset down.
  struct Case {
    std::uint32_t width, height;
    CropGeometry expected;
  } cases[] = {
      {512, 256, {512, 256, 128, 0}}, {1000, 750, {341, 256, 42, 0}},
      {300, 400, {256, 341, 0, 42}},  {1, 1, {256, 256, 0, 0}},
      {256, 256, {256, 256, 0, 0}},   {255, 1000, {256, 1004, 0, 374}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(centre_crop_geometry(c.width, c.height, 256), c.expected);
  }
}

TEST(TriangleResampler, MatchesTheGoldenValues) {
  std::ifstream file(std::string(ORVANE_CLIP_FIXTURES_DIR) + "/resample_golden.json");
  ASSERT_TRUE(file) << "missing resample_golden.json";
  const auto golden = nlohmann::json::parse(file);
  // A lower bound on the cases keeps an emptied or cut fixture from passing without comparing
  // anything.
  ASSERT_GE(golden["cases"].size(), 7u);
  for (const auto& c : golden["cases"]) {
    const std::uint32_t w = c["width"], h = c["height"], tw = c["target_width"],
                        th = c["target_height"];
    // The dump holds the whole pixel list, so only its first 80 characters go into the trace.
    SCOPED_TRACE(c.dump().substr(0, 80));
    const embedding::RgbImage out = resample_triangle(pattern_image(w, h), tw, th);
    EXPECT_EQ(out.width, tw);
    EXPECT_EQ(out.height, th);
    // Bytes are compared exactly, so a change in the order of the sums or in rounding can fail
    // here even when the picture looks the same.
    EXPECT_EQ(out.pixels, c["pixels"].get<std::vector<std::uint8_t>>());
  }
}

TEST(TriangleResampler, SameSizeIsACopyAndFlatStaysFlat) {
  const embedding::RgbImage image = pattern_image(6, 4);
  EXPECT_EQ(resample_triangle(image, 6, 4).pixels, image.pixels);
  // Weights that do not add up to one, at the borders above all, would move some pixels away from
  // 200.
  const embedding::RgbImage flat = resample_triangle(solid_image(37, 23, 200), 256, 256);
  EXPECT_EQ(flat.pixels, solid_image(256, 256, 200).pixels);
  // With a single source pixel each output pixel can draw on nothing else, however far its filter
  // reaches.
  const embedding::RgbImage one = resample_triangle(solid_image(1, 1, 17), 3, 5);
  EXPECT_EQ(one.pixels, solid_image(3, 5, 17).pixels);
}

// Value of channel c at (x, y) in the planar output of image i.
float planar(const std::vector<float>& out, std::size_t i, int c, std::uint32_t x, std::uint32_t y,
             std::uint32_t size = 256) {
  // Images follow one another, each as three whole planes. For i = 0, c = 1, x = 3, y = 200 and
  // size 256 the index is (256 + 200) * 256 + 3 = 116739.
  return out[((i * 3 + c) * size + y) * size + x];
}

TEST(PreprocessImages, CropsTheCentreOfAnImageAlreadyAtItsTargetSize) {
  // 512 x 256 needs no resampling: the square starts at column 128.
  embedding::RgbImage image{512, 256, {}};
  // Red encodes the column, halved so that 511 still fits a byte, green the row, and blue is
  // constant. Two neighbouring columns share a red value, so the checks at both ends are needed to
  // fix the crop: a start at 127 would give 63 on the left, one at 129 would give 192 on the
  // right.
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 512; ++x) {
      image.pixels.insert(image.pixels.end(),
                          {static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(y), 9});
    }
  }
  const embedding::RgbImage images[] = {image};
  auto out = preprocess_images(EngineAdapter::mobileclip2_openclip, 256, images);
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_EQ(out->size(), 3u * 256 * 256);
  EXPECT_EQ(planar(*out, 0, 0, 0, 0), 64.0f / 255.0f);     // column 128 -> 64
  EXPECT_EQ(planar(*out, 0, 0, 255, 7), 191.0f / 255.0f);  // column 383 -> 191
  EXPECT_EQ(planar(*out, 0, 1, 3, 200), 200.0f / 255.0f);
  EXPECT_EQ(planar(*out, 0, 2, 100, 100), 9.0f / 255.0f);
}

TEST(PreprocessImages, ResamplesThenCrops) {
  const embedding::RgbImage image = pattern_image(300, 400);
  const embedding::RgbImage images[] = {image};
  auto out = preprocess_images(EngineAdapter::mobileclip2_openclip, 256, images);
  ASSERT_TRUE(out.ok());
  // The reference scales the whole image and crops afterwards, so the output must equal a cut from
  // the full scaling to the last bit.
  const embedding::RgbImage scaled = resample_triangle(image, 256, 341);
  for (std::uint32_t y : {0u, 100u, 255u}) {
    for (std::uint32_t x : {0u, 17u, 255u}) {
      for (int c = 0; c < 3; ++c) {
        // The crop starts at (341 - 256) / 2 = 42 rows down, so output row 255 reads scaled row
        // 297.
        const auto p = scaled.pixels[((std::size_t{y} + 42) * 256 + x) * 3 + c];
        EXPECT_EQ(planar(*out, 0, c, x, y), static_cast<float>(p) / 255.0f);
      }
    }
  }
}

TEST(PreprocessImages, AnExtremeAspectRatioResamplesOnlyTheCrop) {
  // Scaled whole, this strip would be 256 x 25,600,000 pixels.
  const embedding::RgbImage images[] = {solid_image(1, 100000, 77), solid_image(100000, 1, 78)};
  auto out = preprocess_images(EngineAdapter::mobileclip2_openclip, 256, images);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 2u * 3 * 256 * 256);
  // The first value belongs to image one and the last to image two, which also pins the order of
  // the batch.
  EXPECT_EQ((*out)[0], 77.0f / 255.0f);
  EXPECT_EQ(out->back(), 78.0f / 255.0f);
}

TEST(PreprocessImages, StretchesForSiglipWithoutCropping) {
  const embedding::RgbImage image = pattern_image(400, 300);
  const embedding::RgbImage images[] = {image};
  auto out = preprocess_images(EngineAdapter::siglip2_openclip, 256, images);
  ASSERT_TRUE(out.ok());
  // The reference squeezes 4:3 into the square; a crop would lose the sides and differ.
  const embedding::RgbImage scaled = resample_triangle(image, 256, 256);
  // These index a plane of 256 * 256 = 65536 values, the last being its final pixel.
  for (std::size_t i : {0u, 1000u, 65535u}) {
    for (int c = 0; c < 3; ++c) {
      const float p = static_cast<float>(scaled.pixels[i * 3 + c]) / 255.0f;
      EXPECT_EQ((*out)[c * 65536 + i], (p - 0.5f) / 0.5f);
    }
  }
}

// The last case has its own mean and deviation for each channel, so swapped channels show there;
// in the others all three channels agree.
TEST(PreprocessImages, NormalisationByAdapter) {
  struct Case {
    EngineAdapter adapter;
    std::uint8_t value;
    float r, g, b;
  } cases[] = {
      {EngineAdapter::mobileclip2_openclip, 255, 1.0f, 1.0f, 1.0f},
      {EngineAdapter::mobileclip2_openclip, 0, 0.0f, 0.0f, 0.0f},
      {EngineAdapter::siglip2_openclip, 255, 1.0f, 1.0f, 1.0f},
      {EngineAdapter::siglip2_openclip, 0, -1.0f, -1.0f, -1.0f},
      {EngineAdapter::jina_clip_v2_onnx_int8, 255, (1.0f - 0.48145466f) / 0.26862954f,
       (1.0f - 0.4578275f) / 0.26130258f, (1.0f - 0.40821073f) / 0.27577711f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.adapter));
    // A 1 x 1 image is upscaled to the whole square.
    const embedding::RgbImage images[] = {solid_image(1, 1, c.value), solid_image(64, 64, c.value)};
    auto out = preprocess_images(c.adapter, 64, images);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 2u * 3 * 64 * 64);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(planar(*out, i, 0, 5, 63, 64), c.r);
      EXPECT_EQ(planar(*out, i, 1, 63, 0, 64), c.g);
      EXPECT_EQ(planar(*out, i, 2, 0, 31, 64), c.b);
    }
  }
}

TEST(PreprocessImages, Refusals) {
  EXPECT_EQ(preprocess_images(EngineAdapter::mobileclip2_openclip, 256, {}).error().message,
            "image batch must not be empty");
  // The empty image comes second, so the check has to go past the first one. Its buffer of zero
  // bytes fits its zero area, so a check of the byte count alone would accept it.
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}}) {
    const embedding::RgbImage images[] = {solid_image(8, 8, 1), embedding::RgbImage{w, h, {}}};
    auto out = preprocess_images(EngineAdapter::siglip2_openclip, 256, images);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "image must not be empty");
  }
  // 4 * 4 * 3 = 48 bytes are needed, and the buffer is one short.
  const embedding::RgbImage short_buffer[] = {
      embedding::RgbImage{4, 4, std::vector<std::uint8_t>(47)}};
  auto out = preprocess_images(EngineAdapter::mobileclip2_openclip, 256, short_buffer);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "image of 4x4 pixels holds 47 bytes, expected 48");
}

}  // namespace
}  // namespace orvane::cortex::service::clip
