// Reflect-padded copies and tile packing on the CPU-backed CUDA runtime.

#include "orvane/neural_cfa_launcher/neural_tile_policy.h"

#include "launcher/gpu_mat_io.h"
#include "launcher/mirror_reference.h"
#include "orvane/testing/error_of.h"
#include "support/device_array.h"

#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orvane {
namespace {

namespace fake = orvane::fake_cuda;
using neural_cfa::test::DeviceArray;
using neural_cfa::test::DownloadMat;
using neural_cfa::test::MirrorIndex;
using neural_cfa::test::OwnedMat;
using orvane::testing::ErrorOf;

// Pixel (y, x) of a rows × cols image holds y * 1000 + x, so a value names the pixel read.
std::vector<float> Coordinates(int rows, int cols) {
  // Cell values are small enough to be exact floats: the largest used here is 99 * 1000 + 99 =
  // 99099, far below 2^24. Widths must stay at or below 1000, otherwise (0, 1000) and (1, 0) would
  // share a value.
  std::vector<float> values(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) values[static_cast<size_t>(y) * cols + x] = static_cast<float>(y * 1000 + x);
  return values;
}

// The tests compare the list of launched kernels exactly, so launches recorded by an earlier test
// have to be gone before the next one starts.
class ReflectPadding : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

// The tile covers rows and columns -32 to 7 of the image. Its first 32 rows and columns are
// mirrored and its last 8 are read directly, so both sides of the image edge are compared in one
// tile.
TEST_F(ReflectPadding, TileAtMinus32OverA100ImageMirrorsRowsAndColumns) {
  OwnedMat cfa(Coordinates(100, 100), 100, 100);
  const int edge = 40;
  DeviceArray planes(3 * edge * edge);
  cuda::nn::DeviceTensor tensor = cuda::nn::DeviceTensor::Contiguous(planes.data(), {1, 3, edge, edge});
  const RawCfaPattern pattern;  // R G / G B
  CUDA::PackReflectPaddedCfaTile(cfa.get(), cv::Point(-32, -32), pattern, tensor, edge, edge, nullptr);
  const std::vector<float> out = planes.Read();
  // The expected mapping is written out as |tile_row - 32| instead of going through MirrorIndex,
  // which is enough because this tile crosses just the near edge. Row 0 is read once, at tile row
  // 32, and its neighbours 31 and 33 both read row 1: the edge pixel is not repeated.
  const auto source_row = [](int tile_row) { return tile_row < 32 ? 32 - tile_row : tile_row - 32; };
  EXPECT_EQ(source_row(0), 32);
  EXPECT_EQ(source_row(31), 1);
  EXPECT_EQ(source_row(32), 0);
  for (int y = 0; y < edge; ++y)
    for (int x = 0; x < edge; ++x) {
      // One lambda serves both axes because the origin is -32 both ways and the tile is square.
      const int sy = source_row(y), sx = source_row(x);
      // The plane is the colour of the pixel read, not of the tile position.
      const int colour = RgbColorAt(pattern, sy, sx);
      // Planes lie one after another, so plane 1 at row 2, column 3 is element (40 + 2) * 40 + 3 =
      // 1683. The two planes that don't match the pixel's colour must hold an explicit zero.
      for (int p = 0; p < 3; ++p)
        ASSERT_EQ(out[(p * edge + y) * edge + x], p == colour ? sy * 1000.0f + sx : 0.0f)
            << "tile " << y << "," << x << " plane " << p;
    }
  // A single launch fills the three planes.
  EXPECT_EQ(fake::LaunchedKernelNames(), std::vector<std::string>{"PackReflectPaddedCfaTileKernel"});
  const fake::CallRecord launch = fake::Launches().back();
  EXPECT_EQ(launch.block.x, 16u);
  EXPECT_EQ(launch.block.y, 16u);
  // 40 pixels in blocks of 16 round up to 3 blocks, which makes 48 threads per axis. Threads 40 to
  // 47 lie outside the tile, so the kernel has to bound its writes by the tile size.
  EXPECT_EQ(launch.grid.x, 3u);
  EXPECT_EQ(launch.grid.y, 3u);
}

// Windows that are larger than the source or lie wholly outside it fold more than once, which a
// single reflection at the nearest edge would get wrong.
TEST_F(ReflectPadding, NarrowSourcesAndFarOrigins) {
  // Mind the field order when adding a case: origins are x then y, while sizes are rows then
  // columns and height then width.
  struct Case {
    const char* name;
    int rows, cols, origin_x, origin_y, height, width;
  };
  // Coordinates repeat with period 2 * (n - 1). In the last case row 25 of 9 has period 16, so 25
  // becomes 9 and folds to 16 - 9 = 7; column 30 of 11 has period 20 and becomes 10. The first
  // output pixel is therefore 7010. A source with one row or column has no period, and its index
  // is 0 throughout.
  const Case cases[] = {
      {"one_row", 1, 7, -3, -5, 4, 9},
      {"one_column", 7, 1, 4, -2, 6, 3},
      {"two_by_two", 2, 2, -1, -1, 5, 5},
      {"beyond_the_far_corner", 9, 11, 30, 25, 7, 8},
  };
  for (const Case& c : cases) {
    OwnedMat cfa(Coordinates(c.rows, c.cols), c.rows, c.cols);
    // Coordinates are not negative, so a pixel the copy failed to write still shows as -1.
    OwnedMat dst(std::vector<float>(c.height * c.width, -1.0f), c.height, c.width);
    // The window's own size is ignored: dst's size is the window.
    CUDA::CopyReflectPaddedCfa(cfa.get(), cv::Rect(c.origin_x, c.origin_y, 1, 1), dst.get(), nullptr);
    const std::vector<float> out = DownloadMat(dst.get());
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const float want = MirrorIndex(c.origin_y + y, c.rows) * 1000.0f + MirrorIndex(c.origin_x + x, c.cols);
        ASSERT_EQ(out[y * c.width + x], want) << c.name << " " << y << "," << x;
      }
  }
  // The 2 × 2 source maps −1 → 1, 2 → 0, 3 → 1.
  OwnedMat two(Coordinates(2, 2), 2, 2);
  OwnedMat row(std::vector<float>(5, 0.0f), 1, 5);
  CUDA::CopyReflectPaddedCfa(two.get(), cv::Rect(-1, 0, 99, 99), row.get(), nullptr);
  // The window's row is 0, so the expected values are the column indices alone.
  EXPECT_EQ(DownloadMat(row.get()), (std::vector<float>{1, 0, 1, 0, 1}));
}

// Origins at the ends of the int range mirror like any other, for the tile packer and the
// copy alike; a window whose last coordinate would pass INT_MAX is refused before any launch.
TEST_F(ReflectPadding, OriginsAtTheEndsOfTheIntRange) {
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  const int rows = 7, cols = 9, height = 5, width = 6;
  OwnedMat cfa(Coordinates(rows, cols), rows, cols);
  const RawCfaPattern pattern;
  struct Case {
    const char* name;
    int origin_x, origin_y;
    const char* error;  // null: mirrored
  };
  // What must fit is the last coordinate, origin + size - 1. With width 6, an origin of INT_MAX -
  // 5 ends exactly on INT_MAX and is mirrored, while INT_MAX - 4 ends one past it and is refused.
  // The two "past" cases overrun on one axis each, so both axes need their own check.
  const Case cases[] = {
      {"int_min", kMin, kMin, nullptr},
      {"int_min_column_zero_row", kMin, 0, nullptr},
      {"last_fitting", kMax - (width - 1), kMax - (height - 1), nullptr},
      {"far_both_ways", -2000000001, 1999999999, nullptr},
      {"column_past_int_max", kMax - (width - 2), 0, "exceeds the 32-bit coordinate range"},
      {"row_past_int_max", 0, kMax - (height - 2), "exceeds the 32-bit coordinate range"},
      {"int_max", kMax, kMax, "exceeds the 32-bit coordinate range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that the empty launch list expected of a refusal speaks for that
    // case alone.
    fake::Reset();
    // The fill values 7 and -1 serve both outcomes: a refusal must leave them in place, and a
    // mirrored case must overwrite them, including with zeros in the planes of the other colours.
    DeviceArray planes(std::vector<float>(3 * height * width, 7.0f));
    cuda::nn::DeviceTensor tensor = cuda::nn::DeviceTensor::Contiguous(planes.data(), {1, 3, height, width});
    OwnedMat dst(std::vector<float>(height * width, -1.0f), height, width);
    const std::string pack_error = ErrorOf([&] {
      CUDA::PackReflectPaddedCfaTile(cfa.get(), cv::Point(c.origin_x, c.origin_y), pattern, tensor, height, width,
                                     nullptr);
    });
    const std::string copy_error = ErrorOf(
        [&] { CUDA::CopyReflectPaddedCfa(cfa.get(), cv::Rect(c.origin_x, c.origin_y, 1, 1), dst.get(), nullptr); });
    if (c.error != nullptr) {
      // Both entry points share the end of the message but name themselves and their own term,
      // "tile" or "window".
      EXPECT_EQ(pack_error, std::string("PackReflectPaddedCfaTile: tile ") + c.error);
      EXPECT_EQ(copy_error, std::string("CopyReflectPaddedCfa: window ") + c.error);
      EXPECT_TRUE(fake::LaunchedKernelNames().empty());
      EXPECT_EQ(planes.Read(), std::vector<float>(3 * height * width, 7.0f));
      EXPECT_EQ(DownloadMat(dst.get()), std::vector<float>(height * width, -1.0f));
      continue;
    }
    ASSERT_EQ(pack_error, orvane::testing::kNoError);
    ASSERT_EQ(copy_error, orvane::testing::kNoError);
    const std::vector<float> packed = planes.Read();
    const std::vector<float> copied = DownloadMat(dst.get());
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // For int_min, 7 rows have period 12 and 9 columns have period 16. INT_MIN is 4 modulo 12
        // and 0 modulo 16, so the first pixel read is (4, 0) with value 4000, in the red plane.
        const int sy = MirrorIndex(std::int64_t{c.origin_y} + y, rows);
        const int sx = MirrorIndex(std::int64_t{c.origin_x} + x, cols);
        const float want = sy * 1000.0f + sx;
        ASSERT_EQ(copied[y * width + x], want) << y << "," << x;
        const int colour = RgbColorAt(pattern, sy, sx);
        for (int p = 0; p < 3; ++p)
          ASSERT_EQ(packed[(p * height + y) * width + x], p == colour ? want : 0.0f) << y << "," << x << " plane " << p;
      }
  }
}

TEST_F(ReflectPadding, RefusalsLeaveTheOutputUntouched) {
  OwnedMat cfa(Coordinates(8, 8), 8, 8);
  OwnedMat rgb(std::vector<float>(8 * 8 * 3, 0.0f), 8, 8, CV_32FC3);
  const RawCfaPattern pattern;
  const int edge = 4;
  DeviceArray planes(std::vector<float>(3 * edge * edge, 7.0f));
  auto tensor = cuda::nn::DeviceTensor::Contiguous(planes.data(), {1, 3, edge, edge});
  auto strided = tensor;
  // Doubling the innermost stride leaves shape and data valid, so the contiguity check is what
  // must catch it.
  strided.strides[3] = 2;
  // One column short but contiguous, so it passes the layout check and reaches the shape check.
  // The rank 3 tensor below is different: without a batch dimension it already fails as not NCHW.
  auto wrong_shape = cuda::nn::DeviceTensor::Contiguous(planes.data(), {1, 3, edge, edge - 1});
  auto rank3 = cuda::nn::DeviceTensor::Contiguous(planes.data(), {3, edge, edge});
  auto null_data = tensor;
  null_data.data = nullptr;
  const cv::cuda::GpuMat no_cfa;
  // Pointers: a copied matrix would hold a count that this OpenCV's release() never drops.
  struct Case {
    const char* name;
    const cv::cuda::GpuMat* cfa;
    cuda::nn::DeviceTensor tensor;
    int height, width;
    const char* error;
  };
  const Case cases[] = {
      {"empty_cfa", &no_cfa, tensor, edge, edge, "PackReflectPaddedCfaTile requires non-empty CV_32FC1 CFA"},
      {"rgb_cfa", &rgb.get(), tensor, edge, edge, "PackReflectPaddedCfaTile requires non-empty CV_32FC1 CFA"},
      {"zero_height", &cfa.get(), tensor, 0, edge, "PackReflectPaddedCfaTile: invalid tile size"},
      {"negative_width", &cfa.get(), tensor, edge, -1, "PackReflectPaddedCfaTile: invalid tile size"},
      {"strided", &cfa.get(), strided, edge, edge, "PackReflectPaddedCfaTile: input_tensor must be contiguous NCHW"},
      {"rank3", &cfa.get(), rank3, edge, edge, "PackReflectPaddedCfaTile: input_tensor must be contiguous NCHW"},
      {"null", &cfa.get(), null_data, edge, edge, "PackReflectPaddedCfaTile: input_tensor must be contiguous NCHW"},
      {"shape", &cfa.get(), wrong_shape, edge, edge, "PackReflectPaddedCfaTile: input_tensor shape must be [1,3,H,W]"},
  };
  for (Case c : cases)
    EXPECT_EQ(ErrorOf([&] {
                CUDA::PackReflectPaddedCfaTile(*c.cfa, cv::Point(0, 0), pattern, c.tensor, c.height, c.width, nullptr);
              }),
              c.error)
        << c.name;
  // Apart from the null one, the tensors in the table point at this same array, so one read after
  // the loop covers those cases.
  EXPECT_EQ(planes.Read(), std::vector<float>(3 * edge * edge, 7.0f));
  EXPECT_TRUE(fake::LaunchedKernelNames().empty());

  cv::cuda::GpuMat empty;
  // An empty destination and a three-channel one get the same text, as does the empty source
  // below.
  for (cv::cuda::GpuMat* dst : {&empty, &rgb.get()})
    EXPECT_EQ(ErrorOf([&] { CUDA::CopyReflectPaddedCfa(cfa.get(), cv::Rect(0, 0, 4, 4), *dst, nullptr); }),
              "CopyReflectPaddedCfa requires non-empty CV_32FC1 matrices");
  EXPECT_EQ(ErrorOf([&] { CUDA::CopyReflectPaddedCfa(empty, cv::Rect(0, 0, 4, 4), cfa.get(), nullptr); }),
            "CopyReflectPaddedCfa requires non-empty CV_32FC1 matrices");

  // The arguments are valid from here on, so the calls get as far as the launch. A failed launch
  // must surface as an error that names the kernel and carries the CUDA error text.
  fake::FailCall("PackReflectPaddedCfaTileKernel", cudaErrorLaunchFailure);
  EXPECT_EQ(ErrorOf([&] {
              CUDA::PackReflectPaddedCfaTile(cfa.get(), cv::Point(-2, -2), pattern, tensor, edge, edge, nullptr);
            }),
            std::string("PackReflectPaddedCfaTileKernel launch: ") + cudaGetErrorString(cudaErrorLaunchFailure));
  fake::FailCall("CopyReflectPaddedCfaKernel", cudaErrorLaunchFailure);
  OwnedMat dst(std::vector<float>(4, 0.0f), 2, 2);
  EXPECT_EQ(ErrorOf([&] { CUDA::CopyReflectPaddedCfa(cfa.get(), cv::Rect(0, 0, 2, 2), dst.get(), nullptr); }),
            std::string("CopyReflectPaddedCfaKernel launch: ") + cudaGetErrorString(cudaErrorLaunchFailure));
}

}  // namespace
}  // namespace orvane
