/*
 * Checks how raw pixel bytes and a hint such as rgba8:2x2 become an image. A table of hints, byte
 * counts and expected errors runs through one parameterized test, which pins both the messages and
 * the order of the checks. A separate test looks at the pixel values that an accepted image keeps.
 */
#include "server/semantic/rgba8_image.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::server::semantic {
namespace {

struct ParseCase {
  std::string hint;
  std::size_t bytes;
  std::string error;  // empty: accepted
};

class ParseRgba8 : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRgba8, ChecksInOrder) {
  const auto& c = GetParam();
  // The content is the same throughout, as only the number of bytes matters to these checks.
  const std::string bytes(c.bytes, '\x07');
  auto image = parse_rgba8_image(bytes, c.hint);
  if (c.error.empty()) {
    ASSERT_TRUE(image) << image.error().message;
  } else {
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, c.error);
  }
}

// Rows with two faults pin the order: RGBA8:2x2 with no bytes reports the empty image, not the bad
// prefix. The hint splits at the first x, so 2x2x2 leaves "2x2" as a height that is no number.
// 4294967296 is one more than 32 bits hold and fails as a width, while 4294967295 passes and fails
// only on the length.
INSTANTIATE_TEST_SUITE_P(
    Hints, ParseRgba8,
    ::testing::Values(ParseCase{"rgba8:2x2", 16, ""}, ParseCase{"rgba8:+2x+2", 16, ""},
                      ParseCase{"rgba8:1x1", 4, ""},
                      ParseCase{"", 0, "image_bytes must not be empty"},
                      ParseCase{"RGBA8:2x2", 0, "image_bytes must not be empty"},
                      ParseCase{"RGBA8:2x2", 16, "image_format_hint must be rgba8:WxH"},
                      ParseCase{"rgba8:2X2", 16, "image_format_hint must be rgba8:WxH"},
                      ParseCase{"rgba8: 2x2", 16, "rgba8 width must be a positive integer"},
                      ParseCase{"rgba8:x2", 16, "rgba8 width must be a positive integer"},
                      ParseCase{"rgba8:-2x2", 16, "rgba8 width must be a positive integer"},
                      ParseCase{"rgba8:++2x2", 16, "rgba8 width must be a positive integer"},
                      ParseCase{"rgba8:4294967296x1", 16, "rgba8 width must be a positive integer"},
                      ParseCase{"rgba8:2x", 16, "rgba8 height must be a positive integer"},
                      ParseCase{"rgba8:2x2x2", 16, "rgba8 height must be a positive integer"},
                      ParseCase{"rgba8:2x2 ", 16, "rgba8 height must be a positive integer"},
                      ParseCase{"rgba8:2x 2", 16, "rgba8 height must be a positive integer"},
                      ParseCase{"rgba8:0x2", 16, "rgba8 width and height must be positive"},
                      ParseCase{"rgba8:2x0", 16, "rgba8 width and height must be positive"},
                      ParseCase{"rgba8:2x2", 15, "rgba8 byte length mismatch: expected 16, got 15"},
                      // 4294967295^2 * 4 = 73786976260478468100, more than 64 bits hold.
                      ParseCase{
                          "rgba8:4294967295x4294967295", 3,
                          "rgba8 byte length mismatch: expected 73786976260478468100, got 3"}));

TEST(ParseRgba8Pixels, DropsAlphaKeepingOrder) {
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(i));
  auto image = parse_rgba8_image(bytes, "rgba8:2x2");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  // Of the bytes 0 to 15, every fourth one (3, 7, 11 and 15) is alpha and is left out, so 12
  // values remain.
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14}));
}

}  // namespace
}  // namespace orvane::cortex::server::semantic
