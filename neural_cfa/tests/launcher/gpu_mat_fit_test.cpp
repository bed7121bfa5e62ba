// Matrix headers whose rows or step reach past their memory, at every entry point of the
// launcher that takes a GPU matrix: refused before anything is loaded or launched, each in the
// way its entry point reports failures; a reused destination that does not fit is made anew.
// Device memory is exactly sized here, so under the sanitizers a row read past it stops the test.

#include "orvane/neural_cfa_launcher/neural_demosaic.h"
#include "orvane/neural_cfa_launcher/neural_demosaic_workspace.h"
#include "orvane/neural_cfa_launcher/neural_engine_prep.h"
#include "orvane/neural_cfa_launcher/neural_tile_policy.h"

#include "launcher/gpu_mat_io.h"
#include "orvane/testing/error_of.h"
#include "orvane/testing/temp_dir.h"
#include "support/device_array.h"

#include <orvane/cuda/gpu_mat_fit.h>
#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvane::CUDA {
namespace {

namespace fake = orvane::fake_cuda;
using cuda::GpuMatFitsBuffer;
using neural_cfa::test::DeviceArray;
using neural_cfa::test::DownloadMat;
using neural_cfa::test::OwnedMat;
using orvane::testing::ErrorOf;

constexpr int kEdge = 40;

// kEdge × kEdge distinct values in [0, 1).
std::vector<float> Mosaic(float offset) {
  std::vector<float> values(kEdge * kEdge);
  for (size_t i = 0; i < values.size(); ++i) values[i] = offset + static_cast<float>(i) / (4.0f * values.size());
  return values;
}

// A header over `mat`'s memory holding no count of its own (this OpenCV's release() never drops
// one), with `rows` rows and `step` bytes between them.
cv::cuda::GpuMat Stretched(const cv::cuda::GpuMat& mat, int rows, size_t step) {
  cv::cuda::GpuMat header(mat.rows, mat.cols, mat.type(), mat.data, mat.step);
  header.rows = rows;
  header.step = step;
  return header;
}

class GpuMatFit : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    options_.cache = &cache_;
    options_.load_options.model_dir = no_weights_.path();
    options_.workspace = &workspace_;
  }

  orvane::testing::TempDir no_weights_;
  NeuralCfaModelCache cache_;
  NeuralDemosaicWorkspace workspace_;
  NeuralDemosaicOptions options_;
};

TEST_F(GpuMatFit, SourcesPastTheirBufferAreRefused) {
  OwnedMat cfa(Mosaic(0.0f), kEdge, kEdge);
  OwnedMat gray(Mosaic(0.25f), kEdge, kEdge);
  const RawCfaPattern bayer = NeuralCfaTrainingPattern(RawCfaKind::Bayer);
  DeviceArray planes(std::vector<float>(3 * kEdge * kEdge, 7.0f));
  cuda::nn::DeviceTensor tensor = cuda::nn::DeviceTensor::Contiguous(planes.data(), {1, 3, kEdge, kEdge});
  NeuralDemosaicOptions no_workspace = options_;
  no_workspace.workspace = nullptr;
  const cv::Point origin(0, 0);
  const cv::Rect window(0, 0, kEdge, kEdge);

  using Call = std::function<std::string(cv::cuda::GpuMat & bad)>;
  const auto error_of = [](const NeuralDemosaicResult& result) { return result.ok ? "(ok)" : result.error; };
  const std::string whole = "Neural Engine CFA image: width, height and step do not fit its buffer";
  const std::string tile = "Student tile Neural Engine CFA: width, height and step do not fit its buffer";
  const std::string gamma = "Neural Engine gamma: width, height and step do not fit its buffer";
  const struct {
    const char* name;
    Call call;
    std::string error;
  } cases[] = {
      {"whole enqueue",
       [&](cv::cuda::GpuMat& bad) {
         cv::cuda::GpuMat rgb;
         return error_of(EnqueueDemosaicWithNeuralEngine(bad, bayer, rgb, nullptr, options_));
       },
       whole},
      {"whole sync",
       [&](cv::cuda::GpuMat& bad) {
         cv::cuda::GpuMat rgb;
         return error_of(DemosaicWithNeuralEngine(bad, bayer, rgb, nullptr, no_workspace));
       },
       whole},
      {"tile enqueue",
       [&](cv::cuda::GpuMat& bad) {
         cv::cuda::GpuMat rgb;
         return error_of(EnqueueDemosaicStudentTileWithNeuralEngine(bad, origin, bayer, rgb, nullptr, options_));
       },
       tile},
      {"tile sync",
       [&](cv::cuda::GpuMat& bad) {
         cv::cuda::GpuMat rgb;
         return error_of(DemosaicStudentTileWithNeuralEngine(bad, origin, bayer, rgb, nullptr, no_workspace));
       },
       tile},
      {"tile packing",
       [&](cv::cuda::GpuMat& bad) {
         return ErrorOf([&] { PackReflectPaddedCfaTile(bad, origin, bayer, tensor, kEdge, kEdge, nullptr); });
       },
       "PackReflectPaddedCfaTile: CFA width, height and step do not fit its buffer"},
      {"padded copy source",
       [&](cv::cuda::GpuMat& bad) { return ErrorOf([&] { CopyReflectPaddedCfa(bad, window, gray.get(), nullptr); }); },
       "CopyReflectPaddedCfa: source width, height and step do not fit its buffer"},
      {"padded copy destination",
       [&](cv::cuda::GpuMat& bad) { return ErrorOf([&] { CopyReflectPaddedCfa(cfa.get(), window, bad, nullptr); }); },
       "CopyReflectPaddedCfa: destination width, height and step do not fit its buffer"},
      {"preparation",
       [&](cv::cuda::GpuMat& bad) {
         cv::cuda::GpuMat out;
         const NeuralEngineCfaPrep prep = PrepareNeuralEngineCfa(bad, bayer, out, nullptr);
         EXPECT_TRUE(out.empty());
         return prep.ok ? "(ok)" : prep.error;
       },
       "Neural Engine preprocess CFA image: width, height and step do not fit its buffer"},
      {"gamma encode", [&](cv::cuda::GpuMat& bad) { return ErrorOf([&] { GammaEncodeGpuMat(bad, nullptr); }); }, gamma},
      {"gamma decode", [&](cv::cuda::GpuMat& bad) { return ErrorOf([&] { GammaDecodeGpuMat(bad, nullptr); }); }, gamma},
      {"finish", [&](cv::cuda::GpuMat& bad) { return ErrorOf([&] { FinishNeuralEngineRgb(bad, nullptr); }); }, gamma},
  };
  const cv::cuda::GpuMat& mat = cfa.get();
  for (const auto& c : cases) {
    for (const auto& [shape, header] : {std::pair{"twice the rows", Stretched(mat, 2 * kEdge, mat.step)},
                                        std::pair{"step times 8", Stretched(mat, kEdge, mat.step * 8)}}) {
      cv::cuda::GpuMat bad = header;
      EXPECT_EQ(c.call(bad), c.error) << c.name << ", " << shape;
    }
  }
  EXPECT_TRUE(fake::LaunchedKernelNames().empty());
  EXPECT_EQ(planes.Read(), std::vector<float>(3 * kEdge * kEdge, 7.0f));
}

// A reused output whose header does not fit its buffer is made anew, not written through.
TEST_F(GpuMatFit, StretchedDestinationsAreReplaced) {
  OwnedMat cfa(Mosaic(0.5f), kEdge, kEdge);
  const RawCfaPattern bayer = NeuralCfaTrainingPattern(RawCfaKind::Bayer);
  cv::cuda::GpuMat fresh;
  ASSERT_TRUE(PrepareNeuralEngineCfa(cfa.get(), bayer, fresh, nullptr).ok);
  OwnedMat reused(std::vector<float>(kEdge * kEdge, 0.0f), kEdge, kEdge);
  reused.get().step *= 8;
  const NeuralEngineCfaPrep prep = PrepareNeuralEngineCfa(cfa.get(), bayer, reused.get(), nullptr);
  ASSERT_TRUE(prep.ok) << prep.error;
  EXPECT_TRUE(GpuMatFitsBuffer(reused.get()));
  EXPECT_EQ(DownloadMat(reused.get()), DownloadMat(fresh));
  cuda::ReleaseGpuMat(fresh, nullptr);

  // The workspace's RGB buffer is public: one stretched by its holder is replaced by the next run.
  workspace_.EnsureCapacity(NeuralCfaVariant::Bayer, kEdge, kEdge, kEdge * kEdge * 3);
  workspace_.rgb_buffer().step *= 8;
  workspace_.EnsureCapacity(NeuralCfaVariant::Bayer, kEdge, kEdge, kEdge * kEdge * 3);
  EXPECT_TRUE(GpuMatFitsBuffer(workspace_.rgb_buffer()));
}

}  // namespace
}  // namespace orvane::CUDA
