// The long-edge resize must give exactly the bytes of OpenCV's bilinear resize of 8-bit
// images, which the models were trained on; OpenCV serves only as the reference here.

#include "service/segmentation/long_edge_resize.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <random>

namespace orvane::cortex::service::segmentation {
namespace {

// Each size is filled with random bytes, resized both ways and compared byte for byte. The
// reference takes its target size from our own result, so this test judges pixel values only and
// would not notice a wrongly rounded edge.
TEST(ResizeToLongEdge1024, MatchesOpenCvBilinearOnRandomImages) {
  const std::vector<std::pair<int, int>> sizes{
      {512, 300},  {300, 512},  {1500, 1689}, {2048, 2048}, {4000, 30}, {1, 1},
      {3, 2000},   {700, 1024}, {1024, 1024}, {1023, 1025}, {37, 53},   {4096, 4096},
      {2000, 500}, {1, 7},      {1366, 768},  {4096, 10},   {999, 1}};
  // The fixed seed repeats the same images on every run. One generator runs through the whole
  // list, so inserting a size changes the pixels of all sizes after it.
  std::mt19937 random(11);
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    cv::Mat source(height, width, CV_8UC3);
    for (auto it = source.begin<cv::Vec3b>(); it != source.end<cv::Vec3b>(); ++it) {
      const auto bits = random();
      *it = cv::Vec3b(static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                      static_cast<std::uint8_t>(bits >> 16));
    }
    // The flat span needs rows without padding, which a freshly allocated cv::Mat has. total()
    // counts pixels, hence the factor 3.
    const std::span<const std::uint8_t> pixels(source.data, source.total() * 3);
    auto ours = resize_to_long_edge_1024(pixels, static_cast<std::uint64_t>(width),
                                         static_cast<std::uint64_t>(height));
    ASSERT_TRUE(ours.ok()) << ours.error().message;

    cv::Mat reference;
    cv::resize(source, reference,
               cv::Size(static_cast<int>(ours->width), static_cast<int>(ours->height)), 0, 0,
               cv::INTER_LINEAR);
    ASSERT_TRUE(reference.isContinuous());
    const std::vector<std::uint8_t> expected(reference.data,
                                             reference.data + reference.total() * 3);
    ASSERT_EQ(ours->pixels.size(), expected.size());
    // Counting first gives one number per size instead of up to 3,145,728 separate failures for a
    // 1024x1024 result.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) differing += ours->pixels[i] != expected[i];
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
