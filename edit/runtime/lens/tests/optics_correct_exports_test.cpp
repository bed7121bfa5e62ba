// The deliverable itself (built by nvcc, linked to the real CUDA runtime) loads and exports its
// entry points; nothing here reaches a GPU.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvane/lens/cuda_lens_calibration.h"
#include "orvane/lens/lens_calibration_resolver.h"
#include "support/lens_test_support.h"

namespace orvane {
namespace {

TEST(OpticsCorrectExports, ResolverEntryPoints) {
  DevelopPayload payload;
  payload.lens_correction_enabled = true;
  payload.lens_database_path = lens_test::MainDatabaseDir().string();
  RawRuntimeColorContext color;
  color.camera_maker = "Orvane";
  color.camera_model = "Alpha One";
  color.lens_model = "Orvane Prime 20mm f/2.8";
  color.focal_length_mm = 20.0f;
  color.aperture = 2.8f;
  ::testing::internal::CaptureStdout();
  const auto params = LensCalibrationResolver::Resolve(payload, color, Extent2D{300, 200}, false);
  const std::string line = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->image_width, 300);
  EXPECT_EQ(line.rfind("LensCalibrationResolver: lens=\"Orvane Prime 20mm f/2.8\"", 0), 0u) << line;
  EXPECT_TRUE(LensCalibrationResolver::DefaultDatabasePath().empty() ||
              std::filesystem::is_directory(LensCalibrationResolver::DefaultDatabasePath()));
}

TEST(OpticsCorrectExports, CudaEntryChecksItsInputBeforeAnyCudaCall) {
  cv::cuda::GpuMat empty;
  LensCalibGpuParams params = DefaultLensCalibGpuParams();
  params.apply_distortion = 1;
  CUDA::ApplyLensCalibration(empty, params, nullptr);
  float host[3 * 4 * 4] = {};
  cv::cuda::GpuMat three_channels(4, 4, CV_32FC3, static_cast<void*>(host));
  EXPECT_THROW(CUDA::ApplyLensCalibration(three_channels, params, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace orvane
