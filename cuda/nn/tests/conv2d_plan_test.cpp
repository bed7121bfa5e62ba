// Host tables of the convolution rules: output sizes, the kernel family and launch geometry a
// shape gets, and the 3×3 kernel query.
#include <orvane/cuda/nn/conv2d.h>

#include "orvane/testing/error_of.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::cuda::nn::Conv2dLaunchPlan;
using orvane::cuda::nn::Conv2dOutputSize;
using orvane::cuda::nn::Conv2dParams;
using orvane::cuda::nn::Conv2dPath;
using orvane::cuda::nn::PlanConv2d;

// Builds a square kernel with equal settings in both directions. The weight, bias and group fields
// keep their defaults, since the size and plan tests that use it run no convolution.
Conv2dParams Params(int cin, int cout, int k, int stride, int pad, int dilation = 1) {
  Conv2dParams p;
  p.in_channels = cin;
  p.out_channels = cout;
  p.kernel_h = p.kernel_w = k;
  p.stride_h = p.stride_w = stride;
  p.pad_h = p.pad_w = pad;
  p.dilation = dilation;
  return p;
}

TEST(Conv2dOutputSizeTest, FloorRuleAndInvalidArguments) {
  struct Case {
    int in, pad, dilation, kernel, stride, expected;
  };
  // Columns are in, pad, dilation, kernel, stride, expected. The size is floor((in + 2 · pad -
  // dilation · (kernel - 1) - 1) / stride) + 1, so {8, 1, 2, 3, 2} gives floor(5 / 2) + 1 = 3. The
  // division must round down for negatives too: {1, 0, 1, 2, 2} gives floor(-1 / 2) + 1 = 0, where
  // truncation would give 1. Invalid arguments return -1, but an input of 0 is computed and gives
  // -2, so callers need to test for any non-positive size.
  const Case cases[] = {
      {8, 0, 1, 3, 1, 6},  {8, 1, 1, 3, 1, 8},  {8, 1, 2, 3, 2, 3},   {7, 0, 1, 2, 2, 3},
      {1, 0, 1, 2, 2, 0},  {0, 0, 1, 3, 1, -2}, {-1, 0, 1, 1, 1, -1}, {8, -1, 1, 1, 1, -1},
      {8, 0, 0, 1, 1, -1}, {8, 0, 1, 0, 1, -1}, {8, 0, 1, 1, 0, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Conv2dOutputSize(c.in, c.pad, c.dilation, c.kernel, c.stride), c.expected)
        << c.in << " " << c.pad << " " << c.dilation << " " << c.kernel << " " << c.stride;
  Conv2dParams p = Params(1, 1, 3, 1, 0);
  // Width and height now differ, which shows that each function reads its own fields: 10 - 3 + 1 =
  // 8 rows, and 10 + 4 - 5 + 1 = 10 columns.
  p.kernel_w = 5;
  p.pad_w = 2;
  EXPECT_EQ(orvane::cuda::nn::Conv2dOutputHeight(10, p), 8);
  EXPECT_EQ(orvane::cuda::nn::Conv2dOutputWidth(10, p), 10);
}

TEST(Conv2dPlanTest, KernelFamilyAndGeometryByShape) {
  struct Case {
    const char* what;
    Conv2dParams p;
    int n, h, w;
    Conv2dPath path;
    const char* kernel;
    int tile;
    // dim3 fills the components left out with 1, so dim3(3) stands for 3 × 1 × 1 and the checks on
    // y and z hold for the one-dimensional launches too.
    dim3 grid, block;
    int shared;
  };
  // One-dimensional grids round up over 256 threads: 2 · 10 · 30 = 600 pixels need 3 blocks, and
  // 32 · 32 · 12 = 12288 outputs need 48. For 3x3 tiles z is images times channel tiles, so 3
  // images with 20 outputs in tiles of 16 give 3 · 2 = 6. The huge case stays at 4096 blocks,
  // although its 4096 · 4096 outputs at one per thread would take 65536.
  const Case cases[] = {
      {"1x1 24 to 12", Params(24, 12, 1, 1, 0), 2, 10, 30, Conv2dPath::kPointwiseSmallCout, "Conv2d1x1SmallCoutKernel",
       12, dim3(3), dim3(256), 0},
      {"1x1 32 to 3", Params(32, 3, 1, 1, 0), 1, 4, 4, Conv2dPath::kPointwiseSmallCout, "Conv2d1x1SmallCoutKernel", 3,
       dim3(1), dim3(256), 0},
      {"1x1 16 to 12", Params(16, 12, 1, 1, 0), 3, 5, 13, Conv2dPath::kPointwiseTiled, "Conv2d1x1TiledKernel", 0,
       dim3(3, 2, 3), dim3(256), 0},
      {"1x1 24 to 16", Params(24, 16, 1, 1, 0), 1, 8, 8, Conv2dPath::kPointwiseTiled, "Conv2d1x1TiledKernel", 0,
       dim3(2, 2, 1), dim3(256), 0},
      {"1x1 padded", Params(24, 12, 1, 1, 1), 1, 4, 4, Conv2dPath::kDirect, "Conv2dDirectKernel", 0, dim3(2), dim3(256),
       0},
      {"2x2 stride 2", Params(3, 12, 2, 2, 0), 1, 64, 64, Conv2dPath::k2x2Stride2, "Conv2d2x2s2Kernel", 0, dim3(48),
       dim3(256), 0},
      {"3x3 Cout 20", Params(8, 20, 3, 1, 0), 3, 20, 40, Conv2dPath::k3x3Tiled, "Conv2d3x3s1TiledKernel", 16,
       dim3(3, 3, 6), dim3(16, 8), 10368},
      {"3x3 Cout 4", Params(8, 4, 3, 1, 0), 1, 10, 18, Conv2dPath::k3x3Tiled, "Conv2d3x3s1TiledKernel", 8,
       dim3(1, 1, 1), dim3(16, 8), 8064},
      {"3x3 Cout 24", Params(24, 24, 3, 1, 0), 1, 10, 18, Conv2dPath::k3x3Tiled, "Conv2d3x3s1TiledKernel", 24,
       dim3(1, 1, 1), dim3(16, 8), 12672},
      {"3x3 Cout 40", Params(32, 40, 3, 1, 0), 2, 10, 18, Conv2dPath::k3x3Tiled, "Conv2d3x3s1TiledKernel", 32,
       dim3(1, 1, 4), dim3(16, 8), 14976},
      {"3x3 padded", Params(8, 8, 3, 1, 1), 1, 8, 8, Conv2dPath::kDirect, "Conv2dDirectKernel", 0, dim3(2), dim3(256),
       0},
      {"3x3 dilated", Params(8, 8, 3, 1, 0, 2), 1, 8, 8, Conv2dPath::kDirect, "Conv2dDirectKernel", 0, dim3(1),
       dim3(256), 0},
      {"huge direct", Params(1, 1, 1, 2, 0), 1, 8192, 8192, Conv2dPath::kDirect, "Conv2dDirectKernel", 0, dim3(4096),
       dim3(256), 0},
  };
  for (const Case& c : cases) {
    // The plan does not work out the output size itself; it is handed the values, so they must
    // come from the same parameters.
    const int ho = orvane::cuda::nn::Conv2dOutputHeight(c.h, c.p), wo = orvane::cuda::nn::Conv2dOutputWidth(c.w, c.p);
    const Conv2dLaunchPlan plan = PlanConv2d(c.p, c.n, c.h, c.w, ho, wo);
    EXPECT_EQ(plan.path, c.path) << c.what;
    EXPECT_STREQ(plan.kernel, c.kernel) << c.what;
    EXPECT_EQ(plan.tile_channels, c.tile) << c.what;
    EXPECT_EQ(plan.grid.x, c.grid.x) << c.what;
    EXPECT_EQ(plan.grid.y, c.grid.y) << c.what;
    EXPECT_EQ(plan.grid.z, c.grid.z) << c.what;
    EXPECT_EQ(plan.block.x, c.block.x) << c.what;
    EXPECT_EQ(plan.block.y, c.block.y) << c.what;
    EXPECT_EQ(plan.dynamic_shared_bytes, c.shared) << c.what;
  }
}

TEST(Conv2dPlanTest, TileChannelsByOutputCount) {
  // The tile is the largest of 8, 16, 24 and 32 that does not exceed the output count, with 8 as
  // the floor for smaller counts. 23 outputs thus use tiles of 16, and anything from 32 up uses
  // 32.
  const std::pair<int, int> cases[] = {{1, 8}, {15, 8}, {16, 16}, {23, 16}, {24, 24}, {31, 24}, {32, 32}, {100, 32}};
  for (const auto& [cout, tile] : cases) EXPECT_EQ(orvane::cuda::nn::Conv2d3x3TileChannels(cout), tile) << cout;
}

class QueryConv2d3x3Test : public ::testing::Test {
 protected:
  gpukernelkit_test::FakeDevice device_;
};

TEST_F(QueryConv2d3x3Test, ReportsTheTileKernelAndItsAttributes) {
  cudaFuncAttributes scripted{};
  scripted.numRegs = 64;
  scripted.sharedSizeBytes = 16;
  scripted.maxDynamicSharedSizeBytes = 49152;
  scripted.maxThreadsPerBlock = 512;
  // The attributes are registered under the exact instantiation for tile 16. The query has to ask
  // for that very kernel, or the scripted numbers would not come back.
  orvane::fake_cuda::SetKernelAttributes("Conv2d3x3s1TiledKernel<8, 16, 16, 8>", scripted);
  orvane::cuda::nn::Conv2d3x3KernelInfo info;
  // A leftover name shows that the query overwrites what the caller passed in.
  info.kernel_name = "stale";
  ASSERT_TRUE(orvane::cuda::nn::QueryConv2d3x3KernelInfo(8, 16, &info));
  EXPECT_STREQ(info.kernel_name, "direct_tiled_16");
  EXPECT_EQ(info.in_channels, 8);
  EXPECT_EQ(info.out_channels, 16);
  EXPECT_EQ(info.registers, 64);
  EXPECT_EQ(info.static_shared_bytes, 16);
  EXPECT_EQ(info.max_dynamic_shared_bytes, 49152);
  EXPECT_EQ(info.max_threads_per_block, 512);
  // This is the 16 × 8 block the launch uses, not the limit of 512 that the runtime reports just
  // above.
  EXPECT_EQ(info.threads_per_block, 128);
  EXPECT_EQ(info.dynamic_shared_bytes, 10368);

  const std::pair<int, const char*> names[] = {{4, "direct_tiled_8"}, {24, "direct_tiled_24"}, {64, "direct_tiled_32"}};
  for (const auto& [cout, name] : names) {
    ASSERT_TRUE(orvane::cuda::nn::QueryConv2d3x3KernelInfo(3, cout, &info));
    EXPECT_STREQ(info.kernel_name, name);
  }
  // info still holds the answer for 64 outputs, the last pair in the table, so this is the shared
  // size of the tile of 32. It equals the value planned for 40 outputs above.
  EXPECT_EQ(info.dynamic_shared_bytes, 14976);
}

TEST_F(QueryConv2d3x3Test, RefusesBadArgumentsAndThrowsAFailedQuery) {
  orvane::cuda::nn::Conv2d3x3KernelInfo info;
  EXPECT_FALSE(orvane::cuda::nn::QueryConv2d3x3KernelInfo(8, 16, nullptr));
  EXPECT_FALSE(orvane::cuda::nn::QueryConv2d3x3KernelInfo(0, 16, &info));
  EXPECT_FALSE(orvane::cuda::nn::QueryConv2d3x3KernelInfo(8, -1, &info));
  // Armed only after the refusals: a null result pointer or a non-positive channel count returns
  // false, whereas a runtime failure on valid arguments throws with the name of the call.
  orvane::fake_cuda::FailCall("cudaFuncGetAttributes", cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(orvane::testing::ErrorOf([&] { orvane::cuda::nn::QueryConv2d3x3KernelInfo(8, 16, &info); }),
            "cudaFuncGetAttributes: invalid device function");
}

}  // namespace
