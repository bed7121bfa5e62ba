// The signed power transfer, the mosaic unpacking and the preparation of a raw mosaic, on the
// CPU-backed CUDA runtime.

#include "orvane/neural_cfa_launcher/neural_engine_prep.h"

#include "launcher/gpu_mat_io.h"
#include "launcher/gpu_mat_views.h"
#include "orvane/testing/error_of.h"

#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace orvane {
namespace {

namespace fake = orvane::fake_cuda;
using neural_cfa::test::DownloadMat;
using neural_cfa::test::OwnedMat;
using orvane::testing::ErrorOf;

class GpuTransfer : public ::testing::Test {
 protected:
  // Tests below read the list of launched kernels and arm calls to fail, so each starts from a
  // reset runtime.
  void SetUp() override { fake::Reset(); }
};

// Reference in double precision. Zero is handled apart because copysign would carry the sign of −0
// into the result, while the kernel is expected to return +0.
double SignedPow(double v, double p) { return v == 0.0 ? 0.0 : std::copysign(std::pow(std::fabs(v), p), v); }

// The magnitude is raised to the power and the sign put back, so −0.25 gives −(0.25 to the 2.2),
// about −0.0474, and not NaN. Infinities keep their sign and NaN stays NaN.
TEST_F(GpuTransfer, SignedPowerValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {-0.25f, 0.0f, -0.0f, 0.5f, 1.0f, 4.0f, -inf, inf, std::nanf(""), 1e-40f};
  OwnedMat mat(values, 2, 5);
  GammaDecodeGpuMat(mat.get(), nullptr);
  const std::vector<float> out = DownloadMat(mat.get());
  EXPECT_NEAR(out[0], -0.0474, 1e-4);
  EXPECT_NEAR(out[0], SignedPow(-0.25, 2.2f), 1e-6);
  for (int i : {1, 2, 9}) {  // zero, negative zero and a denormal all become +0
    EXPECT_EQ(out[i], 0.0f) << i;
    EXPECT_FALSE(std::signbit(out[i])) << i;
  }
  EXPECT_NEAR(out[3], SignedPow(0.5, 2.2f), 1e-6);
  EXPECT_NEAR(out[4], 1.0, 1e-6);
  // The result is about 21, where neighbouring floats are almost 2e-6 apart, so the 1e-6 used for
  // the smaller values would be too strict.
  EXPECT_NEAR(out[5], SignedPow(4.0, 2.2f), 1e-4);
  EXPECT_EQ(out[6], -inf);
  EXPECT_EQ(out[7], inf);
  EXPECT_TRUE(std::isnan(out[8]));
}

// The matrix is encoded in place and then finished in place, and finishing must undo the encoding.
// Signs are kept per channel, and values above 1 are not clipped.
TEST_F(GpuTransfer, EncodeAndRgbChannelsAndFinish) {
  // The encode exponent is the float quotient 1.0f / 2.2f, one unit below the float nearest 1/2.2.
  EXPECT_EQ(1.0f / 2.2f, 0.45454543828964233f);
  EXPECT_EQ(std::nextafter(1.0f / 2.2f, 1.0f), 0.45454546809196472f);
  const std::vector<float> rgb = {0.1f, -0.2f, 0.3f, 0.0f, 2.0f, -8.0f};
  OwnedMat mat(rgb, 1, 2, CV_32FC3);
  GammaEncodeGpuMat(mat.get(), nullptr);
  std::vector<float> out = DownloadMat(mat.get());
  for (size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(out[i], SignedPow(rgb[i], 1.0f / 2.2f), 1e-6) << i;
  FinishNeuralEngineRgb(mat.get(), nullptr);
  out = DownloadMat(mat.get());
  // The tolerance grows with the value, because an error in the encoded value is magnified by
  // decoding: for −8 it is 9e-5.
  for (size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(out[i], rgb[i], 1e-5 * (1 + std::fabs(rgb[i]))) << i;
  // Both steps run the same kernel and differ in the exponent; a three-channel matrix must pick
  // the RGB variant.
  EXPECT_EQ(fake::LaunchedKernelNames(), (std::vector<std::string>{"PowSignedKernelRgb", "PowSignedKernelRgb"}));
}

// An empty matrix is a no-op and launches nothing, whereas a wrong element type and a failed
// launch are reported as errors. The launch error carries the runtime's own text after the prefix.
TEST_F(GpuTransfer, RefusalsAndEmptyMatrices) {
  cv::cuda::GpuMat empty;
  GammaEncodeGpuMat(empty, nullptr);
  EXPECT_TRUE(fake::LaunchedKernelNames().empty());
  unsigned char bytes[4] = {};
  cv::cuda::GpuMat u8(2, 2, CV_8UC1, bytes);
  EXPECT_EQ(ErrorOf([&] { GammaDecodeGpuMat(u8, nullptr); }),
            "Neural Engine gamma: only CV_32FC1/CV_32FC3 are supported");
  OwnedMat mat(std::vector<float>(4, 1.0f), 2, 2);
  fake::FailCall("PowSignedKernelGray", cudaErrorLaunchFailure);
  EXPECT_EQ(ErrorOf([&] { GammaEncodeGpuMat(mat.get(), nullptr); }),
            std::string("Neural Engine gamma kernel: ") + cudaGetErrorString(cudaErrorLaunchFailure));
}

// The output is three full-size planes. Each mosaic value goes to the plane of its colour, and the
// other two planes get 0 at that place. The 3 × 5 size is no multiple of the period, so the last
// row and column test cells of an incomplete pattern.
TEST_F(GpuTransfer, PackCfaMosaicMasksByColour) {
  const int rows = 3, cols = 5;
  std::vector<float> values(rows * cols);
  // Starts at 1 so that no real sample looks like a masked zero.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 1.0f + i;
  OwnedMat cfa(values, rows, cols);
  RawCfaPattern pattern;  // R G / G B
  std::vector<float> host(3 * rows * cols, -1.0f);
  float* device = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&device), host.size() * sizeof(float)), cudaSuccess);
  cuda::nn::DeviceTensor tensor = cuda::nn::DeviceTensor::Contiguous(device, {1, 3, rows, cols});
  launcher_kernels::PackCfaMosaic(cfa.get(), tensor, pattern, nullptr);
  ASSERT_EQ(cudaMemcpy(host.data(), device, host.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Pixel (1, 1) holds 7 and is blue, so it belongs in plane 2 at index (2 × 3 + 1) × 5 + 1 =
      // 36, with 0 at the same place in planes 0 and 1.
      const int colour = RgbColorAt(pattern, y, x);
      for (int p = 0; p < 3; ++p)
        EXPECT_EQ(host[(p * rows + y) * cols + x], p == colour ? values[y * cols + x] : 0.0f)
            << y << "," << x << " p" << p;
    }
  fake::FailCall("PackCfaMosaicKernel", cudaErrorLaunchOutOfResources);
  EXPECT_EQ(ErrorOf([&] { launcher_kernels::PackCfaMosaic(cfa.get(), tensor, pattern, nullptr); }),
            std::string("PackCfaMosaicKernel launch: ") + cudaGetErrorString(cudaErrorLaunchOutOfResources));
  // The tensor was built over this pointer, so the memory is freed by hand after its last use.
  cudaFree(device);
}

// The R G over G B mosaic needs one column dropped, which leaves 36 × 36, the smallest size that
// Bayer input may have. Output (0, 0) is therefore source pixel (0, 1), value 0.001, encoded to
// about 0.043.
TEST_F(GpuTransfer, PrepareCropsToTheTrainingPhaseAndEncodes) {
  const int rows = 37, cols = 37;
  std::vector<float> values(rows * cols);
  // The ramp repeats only after 997 samples, so a crop that is off by a row or column gives
  // different values.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.001f * static_cast<float>(i % 997);
  OwnedMat cfa(values, rows, cols);
  RawCfaPattern rggb;
  cv::cuda::GpuMat out;
  const NeuralEngineCfaPrep prep = PrepareNeuralEngineCfa(cfa.get(), rggb, out, nullptr);
  ASSERT_TRUE(prep.ok) << prep.error;
  EXPECT_EQ(prep.error, "");
  EXPECT_EQ(prep.dy, 0);
  EXPECT_EQ(prep.dx, 1);
  EXPECT_EQ(prep.width, 36);
  EXPECT_EQ(prep.height, 36);
  const RawCfaPattern training = NeuralCfaTrainingPattern(RawCfaKind::Bayer);
  // The record describes the cropped mosaic, so it holds the training pattern and not the
  // caller's. Comparing bytes works because the pattern is plain 32-bit words without padding.
  EXPECT_EQ(std::memcmp(&prep.pattern, &training, sizeof training), 0);
  ASSERT_EQ(out.rows, 36);
  ASSERT_EQ(out.cols, 36);
  ASSERT_EQ(out.type(), CV_32FC1);
  const std::vector<float> prepared = DownloadMat(out);
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 36; ++x)
      ASSERT_NEAR(prepared[y * 36 + x], SignedPow(values[y * cols + x + 1], 1.0f / 2.2f), 1e-6) << y << "," << x;
  cuda::ReleaseGpuMat(out, nullptr);
}

// Failures come back as ok = false with a message, including those of the CUDA runtime, and a
// refused input leaves the output matrix empty. The 36 × 36 mosaic is too small here because the
// shift costs a column: 35, rounded to 34.
TEST_F(GpuTransfer, PrepareReportsEveryFailureInTheRecord) {
  OwnedMat small(std::vector<float>(36 * 36, 0.5f), 36, 36);
  OwnedMat rgb(std::vector<float>(40 * 40 * 3, 0.5f), 40, 40, CV_32FC3);
  RawCfaPattern rggb;
  RawCfaPattern mirrored;
  mirrored.bayer = BayerPattern2x2{{0, 1, 3, 2}, {0, 1, 2, 1}};
  const cv::cuda::GpuMat no_cfa;
  // Pointers: a copied matrix would hold a count that this OpenCV's release() never drops.
  struct Case {
    const char* name;
    const cv::cuda::GpuMat* cfa;
    RawCfaPattern pattern;
    const char* error;
  };
  const Case cases[] = {
      {"empty", &no_cfa, rggb, "Neural Engine preprocess requires a non-empty CV_32FC1 CFA image"},
      {"three_channels", &rgb.get(), rggb, "Neural Engine preprocess requires a non-empty CV_32FC1 CFA image"},
      {"below_minimum", &small.get(), rggb, "CFA is smaller than the Neural Engine minimum after phase-align"},
      {"unalignable", &small.get(), mirrored,
       "CFA cannot be aligned to NeuralCfa training origin by a cyclic shift (rotated/reflected CFA is unsupported)"},
  };
  for (const Case& c : cases) {
    cv::cuda::GpuMat out;
    const NeuralEngineCfaPrep prep = PrepareNeuralEngineCfa(*c.cfa, c.pattern, out, nullptr);
    EXPECT_FALSE(prep.ok) << c.name;
    EXPECT_EQ(prep.error, c.error) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  OwnedMat fine(std::vector<float>(40 * 40, 0.5f), 40, 40);
  cv::cuda::GpuMat out;
  // 40 × 40 passes the type and size checks, so the failure hits the copy itself.
  fake::FailCall("cudaMemcpy2D", cudaErrorInvalidValue);
  NeuralEngineCfaPrep failed = PrepareNeuralEngineCfa(fine.get(), rggb, out, nullptr);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, std::string("Neural Engine preprocess copy: ") + cudaGetErrorString(cudaErrorInvalidValue));
  // Moving must leave the source's message empty, which std::string alone does not promise. The
  // moved record still has dx = 1, so the shift is stored before the copy is tried and survives
  // its failure.
  const NeuralEngineCfaPrep moved(std::move(failed));
  EXPECT_EQ(failed.error, "");
  EXPECT_EQ(moved.dx, 1);
  cuda::ReleaseGpuMat(out, nullptr);
}

}  // namespace
}  // namespace orvane
