// One tile of the fixed Bayer student policy (1086 input, 1024 output, border 31) through the
// exported synchronous entry point on the CPU-backed CUDA runtime, with fixture weights: the
// sizes that only the real policy reaches (workspace, arena, the 1024 view of the RGB buffer).
// It takes about half a minute on one core, so it carries a label of its own, full_tile.

#include "orvane/neural_cfa_launcher/neural_demosaic.h"

#include "launcher/gpu_mat_io.h"
#include "launcher/tile_reference.h"
#include "orvane/testing/temp_dir.h"

#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvane::CUDA {
namespace {

namespace fake = orvane::fake_cuda;
using neural_cfa::test::DownloadMat;
using neural_cfa::test::OwnedMat;
using neural_cfa::test::ReferencePlanes;
using testing::WeightVariant;

TEST(FullStudentTile, BayerTileMatchesTheReferenceAtItsCornersAndCentre) {
  fake::Reset();
  ResetNeuralEngineHostSyncCountForTest();
  orvane::testing::TempDir dir;
  neural_cfa::test::Fixture(WeightVariant::Bayer).WriteTo(dir.path() / testing::WeightFileName(WeightVariant::Bayer));
  NeuralCfaModelCache cache;
  NeuralDemosaicWorkspace workspace;
  NeuralDemosaicOptions options;
  options.cache = &cache;
  options.load_options.model_dir = dir.path();
  options.workspace = &workspace;

  // Smaller than the tile, so the window at (−32, −32) is mirrored on all four sides.
  const int rows = 600, cols = 700;
  const std::vector<float> mosaic = neural_cfa::test::RandomMosaic(rows, cols, 13);
  OwnedMat cfa(mosaic, rows, cols);
  const RawCfaPattern pattern;
  const cv::Point origin(-32, -32);
  cv::cuda::GpuMat rgb;
  const NeuralDemosaicResult result =
      DemosaicStudentTileWithNeuralEngine(cfa.get(), origin, pattern, rgb, nullptr, options);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.border, 31);
  ASSERT_EQ(rgb.type(), CV_32FC3);
  ASSERT_EQ(rgb.rows, 1024);
  ASSERT_EQ(rgb.cols, 1024);
  EXPECT_EQ(rgb.data, workspace.rgb_buffer().data);

  const std::vector<float> got = DownloadMat(rgb);
  // Fresh device memory holds NaN bytes here: a pixel the network never wrote is not finite.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](float v) { return !std::isfinite(v); }), 0);
  // Output pixel (y, x) is computed from the input window starting at (x, y) of the tile's
  // (border 31 on each side), so each patch is checked against the reference over its own
  // window; even offsets keep the mosaic's phase.
  const int patch = 8, border = 31;
  for (const auto& [row0, col0] : {std::pair{0, 0}, {0, 1016}, {1016, 0}, {1016, 1016}, {508, 566}}) {
    SCOPED_TRACE(::testing::Message() << "patch at " << row0 << "," << col0);
    const neural_cfa::test::Planes input = ReferencePlanes(mosaic, rows, cols, pattern, origin.x + col0,
                                                           origin.y + row0, patch + 2 * border, patch + 2 * border);
    neural_cfa::test::ExpectPatchMatchesReference(got, rgb.cols, row0, col0, input, WeightVariant::Bayer, patch, patch,
                                                  true);
  }
  EXPECT_EQ(NeuralEngineHostSyncCountForTest(), 1u);
}

}  // namespace
}  // namespace orvane::CUDA
