// The demosaic entry points on the CPU-backed CUDA runtime with fixture weights: whole images
// and tiles against the CPU reference of the networks, workspace reuse, every failure in the
// result record, and the host-wait counter.

#include "orvane/neural_cfa_launcher/neural_demosaic.h"

#include "launcher/gpu_mat_io.h"
#include "launcher/student_tile.h"
#include "launcher/tile_reference.h"
#include "orvane/testing/temp_dir.h"
#include "support/device_array.h"
#include "support/weight_files.h"

#include <orvane/fake_cuda/fake_cuda.h>
#include <orvane/neural_cfa/neural_cfa_profiler.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace orvane::CUDA {
namespace {

namespace fake = orvane::fake_cuda;
using neural_cfa::test::DeviceArray;
using neural_cfa::test::DownloadMat;
using neural_cfa::test::ExpectMatchesReference;
using neural_cfa::test::OwnedMat;
using neural_cfa::test::RandomMosaic;
using neural_cfa::test::ReferencePlanes;
using neural_cfa::test::ReferenceVariantOf;
using orvane::testing::TempDir;
using testing::WeightVariant;

// A default-constructed RawCfaPattern serves as the Bayer pattern in these tests, so only X-Trans
// needs a helper.
RawCfaPattern XTransPattern() { return NeuralCfaTrainingPattern(RawCfaKind::XTrans); }

// Tile origins are plain ints. The tests probe both ends of the range, where an origin plus the
// window size no longer fits 32-bit arithmetic.
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

// The fields are set independently, so the caller keeps them consistent: the output is what is
// left of the input once the border is taken off both sides, as in 44 − 2·17 = 10 or 190 − 2·31 =
// 128. One failure case breaks this on purpose by asking for 12 from an input of 44.
detail::NeuralTilePolicy TilePolicy(int input, int output, int border, int period) {
  detail::NeuralTilePolicy policy;
  policy.input_size = cv::Size(input, input);
  policy.output_size = cv::Size(output, output);
  policy.border = border;
  policy.cfa_period = period;
  return policy;
}

// options_ holds raw pointers to cache_ and workspace_, so a copy of it shares the same weights
// and buffers until a test points the copy elsewhere. That is how the tests swap in an empty
// cache, a fresh workspace or none at all.
class NeuralDemosaic : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake runtime's records and the host-wait counter outlive a fixture, so both are cleared
    // for each test. The exact call, allocation and wait counts expected below depend on this.
    fake::Reset();
    for (WeightVariant variant : {WeightVariant::Bayer, WeightVariant::XTrans})
      neural_cfa::test::Fixture(variant).WriteTo(dir_.path() / testing::WeightFileName(variant));
    std::filesystem::create_directories(dir_.path() / "none");  // a model directory without weights
    options_.cache = &cache_;
    options_.load_options.model_dir = dir_.path();
    options_.workspace = &workspace_;
    ResetNeuralEngineHostSyncCountForTest();
  }

  TempDir dir_;
  NeuralCfaModelCache cache_;
  NeuralDemosaicWorkspace workspace_;
  NeuralDemosaicOptions options_;
};

// Each expected output is the image size cut down to even, less the border on both sides: 41 × 45
// becomes 40 × 44, and 40 − 34 = 6 by 44 − 34 = 10. The smallest cases leave 2 × 2: 37 gives 36 −
// 34, and X-Trans 21 gives 20 − 18.
TEST_F(NeuralDemosaic, WholeImagesMatchTheReference) {
  struct Case {
    const char* name;
    RawCfaPattern pattern;
    int rows, cols;
    int out_h, out_w, border;
  };
  const Case cases[] = {
      {"bayer_odd_sizes", RawCfaPattern(), 41, 45, 6, 10, 17},
      {"bayer_smallest", RawCfaPattern(), 37, 37, 2, 2, 17},
      {"xtrans", XTransPattern(), 27, 24, 8, 6, 9},
      {"xtrans_smallest", XTransPattern(), 21, 21, 2, 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer only grows, so a workspace shared between cases would keep the largest size and
    // break the exact size checks below. The cache is still the fixture's, through the copied
    // options.
    NeuralDemosaicWorkspace workspace;
    NeuralDemosaicOptions options = options_;
    options.workspace = &workspace;
    const std::vector<float> mosaic = RandomMosaic(c.rows, c.cols, 5);
    OwnedMat cfa(mosaic, c.rows, c.cols);
    cv::cuda::GpuMat rgb;
    const NeuralDemosaicResult result = EnqueueDemosaicWithNeuralEngine(cfa.get(), c.pattern, rgb, nullptr, options);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.border, c.border);
    // The enqueue form hands out the workspace's own buffer instead of a copy, so a later run on
    // the same workspace overwrites this result.
    EXPECT_EQ(rgb.data, workspace.rgb_buffer().data);
    EXPECT_EQ(rgb.rows, c.out_h);  // a new workspace's buffer is exactly the output
    EXPECT_EQ(rgb.cols, c.out_w);
    // The enqueued work has to finish before the result is compared. This direct wait does not
    // pass through the launcher's counter, which is why the count at the end of the test can still
    // be zero.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Clearing the lowest bit drops the last row or column of an odd image, 41 to 40 for example.
    // The reference must be fed the same cropped size or its output would not line up.
    const int h = c.rows & ~1, w = c.cols & ~1;
    ExpectMatchesReference(rgb, ReferencePlanes(mosaic, c.rows, c.cols, c.pattern, 0, 0, h, w),
                           ReferenceVariantOf(c.pattern), c.out_h, c.out_w, false);
    // Drops this header's hold on the shared buffer explicitly; the workspace still has its own.
    cuda::ReleaseGpuMat(rgb, nullptr);
  }
  EXPECT_EQ(NeuralEngineHostSyncCountForTest(), 0u);  // the enqueue forms never wait
}

// Three runs through one workspace: 44 × 44 gives 10 × 10, then 38 × 40 needs only 4 × 6, then 48
// × 46 needs 14 × 12. The middle run has to fit in what is there, and the last has to reallocate.
TEST_F(NeuralDemosaic, ReusedWorkspaceKeepsTheLargerBufferAndGrowsAgain) {
  const RawCfaPattern bayer;
  const std::vector<float> large = RandomMosaic(44, 44, 1), small = RandomMosaic(38, 40, 2),
                           larger = RandomMosaic(48, 46, 3);
  OwnedMat large_cfa(large, 44, 44), small_cfa(small, 38, 40), larger_cfa(larger, 48, 46);
  cv::cuda::GpuMat rgb;
  ASSERT_TRUE(EnqueueDemosaicWithNeuralEngine(large_cfa.get(), bayer, rgb, nullptr, options_).ok);
  // The generation changes when the workspace replaces its buffers, so comparing it shows whether
  // a run reallocated without looking at pointers, which an allocator may hand out again.
  const uint64_t generation = workspace_.generation();
  const NeuralDemosaicResult result = EnqueueDemosaicWithNeuralEngine(small_cfa.get(), bayer, rgb, nullptr, options_);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(workspace_.generation(), generation);
  EXPECT_EQ(rgb.rows, 10);  // the larger buffer, the 4 × 6 result in its top-left corner
  EXPECT_EQ(rgb.cols, 10);
  // Only the top-left 4 × 6 is compared. The rest of the 10 × 10 buffer is not part of this
  // result, so a caller of the whole-image form must work out the valid size from the input and
  // result.border.
  ExpectMatchesReference(rgb, ReferencePlanes(small, 38, 40, bayer, 0, 0, 38, 40), WeightVariant::Bayer, 4, 6, false);

  // The previous run's activations do not stop the arena from growing.
  const NeuralDemosaicResult grown = EnqueueDemosaicWithNeuralEngine(larger_cfa.get(), bayer, rgb, nullptr, options_);
  ASSERT_TRUE(grown.ok) << grown.error;
  // 14 rows and 12 columns both exceed the 10 held so far, so keeping the old buffers is not
  // possible here.
  EXPECT_GT(workspace_.generation(), generation);
  EXPECT_EQ(rgb.rows, 14);
  EXPECT_EQ(rgb.cols, 12);
  ExpectMatchesReference(rgb, ReferencePlanes(larger, 48, 46, bayer, 0, 0, 48, 46), WeightVariant::Bayer, 14, 12,
                         false);
  cuda::ReleaseGpuMat(rgb, nullptr);
}

// Windows that hang over the image edge read mirrored pixels, and small images are mirrored more
// than once. In bayer_far_corner the window covers columns 20 to 63 of a 34-column image; the
// mirror has period 66, so column 63 reads column 3. Rows reach 59 of 30 with period 58, so row 59
// has gone a full period and reads row 1.
TEST_F(NeuralDemosaic, TilesMatchTheReferenceOnMirroredInput) {
  struct Case {
    const char* name;
    RawCfaPattern pattern;
    int rows, cols;
    cv::Point origin;
    detail::NeuralTilePolicy policy;
  };
  const Case cases[] = {
      // The student border of 31 (a product-export input) around a small image.
      {"bayer_export_border", RawCfaPattern(), 100, 100, cv::Point(-32, -32), TilePolicy(190, 128, 31, 2)},
      {"bayer_far_corner", RawCfaPattern(), 30, 34, cv::Point(20, 16), TilePolicy(44, 10, 17, 2)},
      {"xtrans", XTransPattern(), 28, 34, cv::Point(-12, 6), TilePolicy(30, 12, 9, 6)},
      // The ends of the int range: INT_MIN, and the last origins whose window ends at or
      // below INT_MAX (44 − 1 = 43 and 30 − 1 = 29 past them; X-Trans a multiple of 6).
      {"bayer_int_min", RawCfaPattern(), 30, 34, cv::Point(kIntMin, kIntMin), TilePolicy(44, 10, 17, 2)},
      {"bayer_last_fitting", RawCfaPattern(), 30, 34, cv::Point(kIntMax - 43, kIntMax - 43), TilePolicy(44, 10, 17, 2)},
      {"xtrans_ends_of_range", XTransPattern(), 28, 34, cv::Point(kIntMin + 2, 2147483616), TilePolicy(30, 12, 9, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> mosaic = RandomMosaic(c.rows, c.cols, 7);
    OwnedMat cfa(mosaic, c.rows, c.cols);
    cv::cuda::GpuMat rgb;
    const NeuralDemosaicResult result =
        launcher_internal::EnqueueStudentTile(cfa.get(), c.origin, c.pattern, rgb, nullptr, options_, c.policy);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.border, c.policy.border);
    const int in = c.policy.input_size.height, out = c.policy.output_size.height;
    // Unlike the whole-image form, a tile returns a header cut to its own output size. The
    // workspace is shared by these cases and already holds 128 × 128 after the first, yet the
    // second must report 10 × 10.
    EXPECT_EQ(rgb.rows, out);
    EXPECT_EQ(rgb.cols, out);
    EXPECT_EQ(rgb.data, workspace_.rgb_buffer().data);
    // The narrower header still has to step by the larger buffer's pitch; a pitch computed from
    // its own width would read the wrong rows.
    EXPECT_EQ(rgb.step, workspace_.rgb_buffer().step);
    // The tile's output is decoded to linear values.
    ExpectMatchesReference(rgb, ReferencePlanes(mosaic, c.rows, c.cols, c.pattern, c.origin.x, c.origin.y, in, in),
                           ReferenceVariantOf(c.pattern), out, out, true);
  }
}

// Without a workspace the call makes a temporary one, waits for the device and lets the returned
// matrix own the RGB memory. The test checks the order this relies on: the wait must come before
// the temporary buffers go.
TEST_F(NeuralDemosaic, SynchronousFormsWaitOnceAndKeepTheirOutputAlive) {
  const RawCfaPattern bayer;
  const std::vector<float> mosaic = RandomMosaic(40, 40, 9);
  OwnedMat cfa(mosaic, 40, 40);
  // Loading the weights first keeps their device allocations out of the baseline, so the
  // differences below come from the calls alone.
  ASSERT_TRUE(cache_.EnsureLoaded(NeuralCfaVariant::Bayer, options_.load_options));
  const size_t allocations = fake::LiveAllocationCount();
  const size_t device_waits = fake::CountCalls("cudaDeviceSynchronize");

  NeuralDemosaicOptions no_workspace = options_;
  no_workspace.workspace = nullptr;
  cv::cuda::GpuMat rgb;
  const NeuralDemosaicResult result = DemosaicWithNeuralEngine(cfa.get(), bayer, rgb, nullptr, no_workspace);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(NeuralEngineHostSyncCountForTest(), 1u);
  // The launcher's counter and the runtime's own call record must agree: one wait was made and one
  // was counted.
  EXPECT_EQ(fake::CountCalls("cudaDeviceSynchronize"), device_waits + 1);
  // The temporary workspace is gone; only the returned RGB memory outlives the call.
  EXPECT_EQ(fake::LiveAllocationCount(), allocations + 1);
  ExpectMatchesReference(rgb, ReferencePlanes(mosaic, 40, 40, bayer, 0, 0, 40, 40), WeightVariant::Bayer, 6, 6, false);
  cuda::ReleaseGpuMat(rgb, nullptr);
  // The returned matrix was the last holder of the RGB memory, so releasing it brings the count
  // back to the baseline and shows that no scratch was leaked.
  EXPECT_EQ(fake::LiveAllocationCount(), allocations);

  cv::cuda::GpuMat tile;
  // The origin (−2, 4) is even in both directions, as Bayer requires, and starts two columns left
  // of the image, so this path mirrors too.
  const NeuralDemosaicResult tiled = launcher_internal::DemosaicStudentTile(
      cfa.get(), cv::Point(-2, 4), bayer, tile, nullptr, no_workspace, TilePolicy(44, 10, 17, 2));
  ASSERT_TRUE(tiled.ok) << tiled.error;
  EXPECT_EQ(NeuralEngineHostSyncCountForTest(), 2u);
  ExpectMatchesReference(tile, ReferencePlanes(mosaic, 40, 40, bayer, -2, 4, 44, 44), WeightVariant::Bayer, 10, 10,
                         true);
  cuda::ReleaseGpuMat(tile, nullptr);
  EXPECT_EQ(fake::LiveAllocationCount(), allocations);

  // With the caller's workspace the output aliases it.
  const NeuralDemosaicResult owned = DemosaicWithNeuralEngine(cfa.get(), bayer, rgb, nullptr, options_);
  ASSERT_TRUE(owned.ok) << owned.error;
  EXPECT_EQ(rgb.data, workspace_.rgb_buffer().data);
  EXPECT_EQ(NeuralEngineHostSyncCountForTest(), 3u);
  cuda::ReleaseGpuMat(rgb, nullptr);

  // A failed call adds nothing.
  OwnedMat too_small(std::vector<float>(30 * 30, 0.5f), 30, 30);
  // 30 is below the Bayer minimum, so the call is refused before any work is queued and has
  // nothing to wait for.
  EXPECT_FALSE(DemosaicWithNeuralEngine(too_small.get(), bayer, rgb, nullptr, no_workspace).ok);
  EXPECT_TRUE(rgb.empty());
  EXPECT_EQ(NeuralEngineHostSyncCountForTest(), 3u);
  ResetNeuralEngineHostSyncCountForTest();
  EXPECT_EQ(NeuralEngineHostSyncCountForTest(), 0u);
}

TEST_F(NeuralDemosaic, ActiveProfilerTimesTheTilePacking) {
  OwnedMat cfa(RandomMosaic(40, 40, 4), 40, 40);
  NeuralCfaProfiler profiler;
  cv::cuda::GpuMat rgb;
  {
    // The profiler is active only while this scope lives, so the tile must be enqueued inside it.
    NeuralCfaProfilerScope scope(&profiler);
    ASSERT_TRUE(launcher_internal::EnqueueStudentTile(cfa.get(), cv::Point(0, 0), RawCfaPattern(), rgb, nullptr,
                                                      options_, TilePolicy(44, 10, 17, 2))
                    .ok);
  }
  // Intervals in order: the packing, then the network's pack, eight trunk layers and two tail stages.
  fake::ScriptElapsedTimes({5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  // Elapsed times are read here and not at launch, which is why they can be scripted after the
  // work was enqueued. Twelve are needed: 1 + 1 + 8 + 2.
  profiler.Finalize();
  EXPECT_EQ(profiler.tile_count(), 1);
  EXPECT_EQ(profiler.range_sum_ms(NeuralCfaProfileRange::reflect_pad_pack), 5.0);
  // The network's own pack is a separate range, so the 5 ms of tile packing must not be added to
  // it.
  EXPECT_EQ(profiler.range_sum_ms(NeuralCfaProfileRange::pack_conv), 1.0);
}

// The cache is empty and the directory has no weights, so an accepted origin stops at the missing
// file. That error is the sign of acceptance, and no 1086-pixel tile has to be run. A Bayer origin
// must be a multiple of 2 and an X-Trans one of 6, in both coordinates. The last X-Trans origin is
// 2147482596, whose window ends at 2147483643; one period later it would end at 2147483649, past
// INT_MAX. INT_MAX itself is both odd and out of range and reports the phase error, so alignment
// is checked first.
TEST_F(NeuralDemosaic, StudentTileOriginsMustBePeriodAlignedAndFitTheIntRange) {
  NeuralCfaModelCache empty_cache;
  NeuralDemosaicOptions options = options_;
  options.cache = &empty_cache;
  options.load_options.model_dir = dir_.path() / "none";
  OwnedMat cfa(std::vector<float>(64 * 64, 0.5f), 64, 64);
  const std::string phase = "Student tile input origin is not CFA-period aligned (phase-unsafe)";
  const std::string range = "Student tile input window exceeds the 32-bit coordinate range";
  struct Case {
    const char* name;
    RawCfaPattern pattern;
    cv::Point origin;
    std::string error;  // empty: the origin is accepted and the call gets as far as loading
    int border;
  };
  const Case cases[] = {
      {"bayer_minus_32", RawCfaPattern(), cv::Point(-32, -32), "", 31},
      {"bayer_minus_31", RawCfaPattern(), cv::Point(-31, 0), phase, 31},
      {"bayer_odd_row", RawCfaPattern(), cv::Point(0, 7), phase, 31},
      {"xtrans_minus_12_6", XTransPattern(), cv::Point(-12, 6), "", 12},
      {"xtrans_minus_10", XTransPattern(), cv::Point(-10, 0), phase, 12},
      // The 1086 window of a Bayer tile: INT_MIN fits, INT_MAX − 1085 is the last origin.
      {"bayer_int_min", RawCfaPattern(), cv::Point(kIntMin, 0), "", 31},
      {"bayer_int_min_both", RawCfaPattern(), cv::Point(kIntMin, kIntMin), "", 31},
      {"bayer_last_fitting_row", RawCfaPattern(), cv::Point(0, kIntMax - 1085), "", 31},
      {"bayer_column_past_int_max", RawCfaPattern(), cv::Point(kIntMax - 1083, 0), range, 31},
      {"bayer_row_past_int_max", RawCfaPattern(), cv::Point(-2, kIntMax - 1), range, 31},
      {"bayer_int_max_is_odd", RawCfaPattern(), cv::Point(kIntMax, 0), phase, 31},
      // The 1048 window of an X-Trans tile: INT_MIN is not a multiple of 6, INT_MIN + 2 is.
      {"xtrans_int_min", XTransPattern(), cv::Point(kIntMin, 0), phase, 12},
      {"xtrans_int_min_plus_2", XTransPattern(), cv::Point(kIntMin + 2, kIntMin + 2), "", 12},
      {"xtrans_last_fitting", XTransPattern(), cv::Point(2147482596, 0), "", 12},
      {"xtrans_past_int_max", XTransPattern(), cv::Point(0, 2147482602), range, 12},
  };
  for (const Case& c : cases) {
    cv::cuda::GpuMat rgb;
    const NeuralDemosaicResult result =
        EnqueueDemosaicStudentTileWithNeuralEngine(cfa.get(), c.origin, c.pattern, rgb, nullptr, options);
    EXPECT_FALSE(result.ok) << c.name;
    // The border is filled in even when the origin is refused, so it must be set before the origin
    // is checked.
    EXPECT_EQ(result.border, c.border) << c.name;
    const std::string file = c.pattern.kind == RawCfaKind::XTrans ? "xtrans.safetensors" : "bayer.safetensors";
    EXPECT_EQ(result.error, c.error.empty()
                                ? "NeuralCfa weight file missing: " + (options.load_options.model_dir / file).string()
                                : c.error)
        << c.name;
    EXPECT_TRUE(rgb.empty()) << c.name;
  }
  // Neither a refused origin nor a missing weight file may leave work on the device.
  EXPECT_TRUE(fake::LaunchedKernelNames().empty());
}

// Expected borders show how far a call got: 0 when the input or options are refused, 17 once the
// border has been chosen. A failed wait reports 0 again, although its enqueue had succeeded, so
// callers cannot rely on the border after an error.
TEST_F(NeuralDemosaic, EveryFailureComesBackInTheRecord) {
  const RawCfaPattern bayer;
  const RawCfaPattern xtrans = XTransPattern();
  OwnedMat good(RandomMosaic(40, 40, 3), 40, 40);
  // 35 columns are cut to 34, and 34 − 2·17 leaves no output at all; 36 would be the first width
  // to pass. The X-Trans image fails the same way on its rows: 19 becomes 18, and 18 − 2·9 = 0.
  OwnedMat narrow(std::vector<float>(100 * 35, 0.5f), 100, 35);
  OwnedMat xtrans_small(std::vector<float>(19 * 40, 0.5f), 19, 40);
  OwnedMat three(std::vector<float>(40 * 40 * 3, 0.5f), 40, 40, CV_32FC3);
  NeuralDemosaicOptions no_workspace = options_;
  no_workspace.workspace = nullptr;
  NeuralCfaModelCache empty_cache;
  NeuralDemosaicOptions no_weights = options_;
  no_weights.cache = &empty_cache;
  no_weights.load_options.model_dir = dir_.path() / "none";
  const std::string missing = "NeuralCfa weight file missing: " + (dir_.path() / "none" / "bayer.safetensors").string();
  const std::string cuda_failure = cudaGetErrorString(cudaErrorLaunchFailure);
  const cv::Point origin(0, 0);

  using Call = std::function<NeuralDemosaicResult(cv::cuda::GpuMat&)>;
  struct Case {
    const char* name;
    Call call;
    const char* inject;  // a runtime call or kernel that fails once, or null
    std::string error;
    int border;
  };
  const Case cases[] = {
      {"whole_without_workspace",
       [&](cv::cuda::GpuMat& rgb) {
         return EnqueueDemosaicWithNeuralEngine(good.get(), bayer, rgb, nullptr, no_workspace);
       },
       nullptr, "EnqueueDemosaicWithNeuralEngine requires options.workspace (async buffers must outlive enqueued work)",
       0},
      {"tile_without_workspace",
       [&](cv::cuda::GpuMat& rgb) {
         return EnqueueDemosaicStudentTileWithNeuralEngine(good.get(), origin, bayer, rgb, nullptr, no_workspace);
       },
       nullptr,
       "EnqueueDemosaicStudentTileWithNeuralEngine requires options.workspace (async buffers must outlive enqueued "
       "work)",
       0},
      {"whole_empty",
       [&](cv::cuda::GpuMat& rgb) {
         return EnqueueDemosaicWithNeuralEngine(cv::cuda::GpuMat(), bayer, rgb, nullptr, options_);
       },
       nullptr, "Neural Engine requires a non-empty CV_32FC1 CFA image", 0},
      {"whole_three_channels",
       [&](cv::cuda::GpuMat& rgb) { return DemosaicWithNeuralEngine(three.get(), bayer, rgb, nullptr, options_); },
       nullptr, "Neural Engine requires a non-empty CV_32FC1 CFA image", 0},
      {"tile_three_channels",
       [&](cv::cuda::GpuMat& rgb) {
         return DemosaicStudentTileWithNeuralEngine(three.get(), origin, bayer, rgb, nullptr, options_);
       },
       nullptr, "Student tile Neural Engine requires non-empty CV_32FC1 CFA", 0},
      {"bayer_35_columns",
       [&](cv::cuda::GpuMat& rgb) {
         return EnqueueDemosaicWithNeuralEngine(narrow.get(), bayer, rgb, nullptr, options_);
       },
       nullptr, "Neural Engine Bayer input is smaller than student minimum", 0},
      {"xtrans_19_rows",
       [&](cv::cuda::GpuMat& rgb) {
         return EnqueueDemosaicWithNeuralEngine(xtrans_small.get(), xtrans, rgb, nullptr, options_);
       },
       nullptr, "Neural Engine X-Trans input is smaller than student minimum", 0},
      {"weights_missing",
       [&](cv::cuda::GpuMat& rgb) { return DemosaicWithNeuralEngine(good.get(), bayer, rgb, nullptr, no_weights); },
       nullptr, missing, 17},
      {"pack_launch",
       [&](cv::cuda::GpuMat& rgb) {
         return EnqueueDemosaicWithNeuralEngine(good.get(), bayer, rgb, nullptr, options_);
       },
       "PackCfaMosaicKernel", "PackCfaMosaicKernel launch: " + cuda_failure, 17},
      {"tile_pack_launch",
       [&](cv::cuda::GpuMat& rgb) {
         return launcher_internal::EnqueueStudentTile(good.get(), origin, bayer, rgb, nullptr, options_,
                                                      TilePolicy(44, 10, 17, 2));
       },
       "PackReflectPaddedCfaTileKernel", "PackReflectPaddedCfaTileKernel launch: " + cuda_failure, 17},
      {"workspace_allocation",
       [&](cv::cuda::GpuMat& rgb) {
         // A workspace that holds nothing has to allocate, so the injected failure is certain to
         // be met. The fixture's one may already be large enough from an earlier case.
         NeuralDemosaicWorkspace fresh;
         NeuralDemosaicOptions options = options_;
         options.workspace = &fresh;
         return EnqueueDemosaicWithNeuralEngine(good.get(), bayer, rgb, nullptr, options);
       },
       "cudaMalloc", "DeviceBuffer::cudaMalloc: " + cuda_failure, 17},
      {"tile_output_smaller_than_the_policy",
       [&](cv::cuda::GpuMat& rgb) {
         // An input of 44 with border 17 yields 10 × 10, less than the 12 the policy asks for, so
         // the tile must be refused instead of returning a header larger than the result.
         return launcher_internal::EnqueueStudentTile(good.get(), origin, bayer, rgb, nullptr, options_,
                                                      TilePolicy(44, 12, 17, 2));
       },
       nullptr, "Student tile RGB buffer smaller than owned export", 17},
      {"whole_sync_wait",
       [&](cv::cuda::GpuMat& rgb) { return DemosaicWithNeuralEngine(good.get(), bayer, rgb, nullptr, options_); },
       "cudaDeviceSynchronize", "DemosaicWithNeuralEngine sync: " + cuda_failure, 0},
      {"tile_sync_wait",
       [&](cv::cuda::GpuMat& rgb) {
         // With no caller workspace, the temporary buffers and the output must both be given up
         // when the wait fails; rgb is expected to be empty afterwards.
         return launcher_internal::DemosaicStudentTile(good.get(), origin, bayer, rgb, nullptr, no_workspace,
                                                       TilePolicy(44, 10, 17, 2));
       },
       "cudaDeviceSynchronize", "DemosaicStudentTileWithNeuralEngine sync: " + cuda_failure, 0},
  };
  for (const Case& c : cases) {
    (void)cudaGetLastError();  // a failed call stays the thread's last error, as on a device
    if (c.inject != nullptr) fake::FailCall(c.inject, cudaErrorLaunchFailure);
    cv::cuda::GpuMat rgb;
    // The record is cleared last, so it holds only the calls of the case itself. Clearing it
    // leaves the failure injected above armed.
    fake::ClearCalls();
    NeuralDemosaicResult result = c.call(rgb);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.border, c.border) << c.name;
    EXPECT_TRUE(rgb.empty()) << c.name;
    if (std::string(c.name).find("without_workspace") != std::string::npos) {
      // Without a workspace the refusal must come before the first runtime call, since queued work
      // would have no buffers that outlive the function.
      EXPECT_TRUE(fake::Calls().empty()) << c.name << ": nothing may be queued";
    }
    const NeuralDemosaicResult moved(std::move(result));
    // The standard leaves a moved-from string valid but unspecified, so an empty error in the
    // source is a promise of the result type, not something to take for granted if its members or
    // move operations change.
    EXPECT_EQ(result.error, "") << c.name;
    EXPECT_EQ(moved.error, c.error) << c.name;
  }
  // Only the two waits that were reached counted.
  EXPECT_EQ(NeuralEngineHostSyncCountForTest(), 2u);
}

// With no weights to load, each case fails after the border is chosen, which isolates that choice.
// Bayer 1086 × 190 takes the wide border, leaving 190 − 62 = 128 columns. A width of 189 is cut to
// 188 and would leave 126, so it falls back to 17. For X-Trans, 152 − 24 = 128 likewise.
TEST_F(NeuralDemosaic, WholeImageBorderIsSetBeforeTheNetworkLoads) {
  NeuralCfaModelCache empty_cache;
  NeuralDemosaicOptions options = options_;
  options.cache = &empty_cache;
  options.load_options.model_dir = dir_.path() / "none";
  struct Case {
    const char* name;
    RawCfaPattern pattern;
    int rows, cols, border;
  };
  const Case cases[] = {
      {"bayer_product_export", RawCfaPattern(), 1086, 190, 31},
      {"bayer_odd_width_too_narrow_for_export", RawCfaPattern(), 1086, 189, 17},
      {"bayer_natural", RawCfaPattern(), 100, 40, 17},
      {"xtrans_product_export", XTransPattern(), 153, 152, 12},
      {"xtrans_natural", XTransPattern(), 60, 151, 9},
  };
  for (const Case& c : cases) {
    OwnedMat cfa(std::vector<float>(static_cast<size_t>(c.rows) * c.cols, 0.5f), c.rows, c.cols);
    cv::cuda::GpuMat rgb;
    const NeuralDemosaicResult result = EnqueueDemosaicWithNeuralEngine(cfa.get(), c.pattern, rgb, nullptr, options);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.border, c.border) << c.name;
    EXPECT_NE(result.error.find("NeuralCfa weight file missing: "), std::string::npos)
        << c.name << ": " << result.error;
  }
  EXPECT_TRUE(fake::LaunchedKernelNames().empty());
}

// Input and arena are sized for a full 1086 tile; only the RGB area is short. The output needs
// 1086 − 2·31 = 1024 columns and gets 1000. Borrowed memory cannot be regrown by the workspace, so
// the call has to report an error where an owned buffer would be replaced.
TEST_F(NeuralDemosaic, BorrowedScratchTooSmallForATile) {
  const size_t input_elements = size_t{1086} * 1086 * 3;
  const size_t arena_bytes = BayerNeuralCfa::EstimateWorkspaceBytes(1086, 1086, 1);
  // The arena size is in bytes but DeviceArray counts floats, so dividing by 4 and adding one
  // covers any remainder.
  DeviceArray input(input_elements), arena(arena_bytes / 4 + 1), rgb(size_t{1024} * 1000 * 3);
  workspace_.BindExternal(input.data(), input_elements, arena.data(), arena_bytes, rgb.data(), 1024, 1000);
  OwnedMat cfa(std::vector<float>(64 * 64, 0.5f), 64, 64);
  cv::cuda::GpuMat out;
  const NeuralDemosaicResult result = EnqueueDemosaicStudentTileWithNeuralEngine(
      cfa.get(), cv::Point(-32, -32), RawCfaPattern(), out, nullptr, options_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "NeuralDemosaicWorkspace::EnsureCapacity: borrowed develop scratch is too small");
  EXPECT_EQ(result.border, 31);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace orvane::CUDA
