// The deliverable itself (built by nvcc, linked to the real CUDA runtime) loads and exports its
// entry points; nothing here reaches a GPU.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvane/lens/cuda_geometry.h"
#include "orvane/lens/cuda_lens_calibration.h"
#include "orvane/lens/lens_calibration_resolver.h"
#include "orvane/lens/opencl_lens_calibration.h"
#include "orvane/opencl/opencl_program_registry.h"
#include "support/lens_test_support.h"
#include "support/opencl_test_images.h"

namespace orvane {
namespace {

// Camera, lens, focal length and aperture match entries of the main fixture database, so the
// lookup must succeed without any installed lens data.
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
  // An assertion rather than an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->image_width, 300);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the line free.
  EXPECT_EQ(line.rfind("LensCalibrationResolver: lens=\"Orvane Prime 20mm f/2.8\"", 0), 0u) << line;
  // The default path depends on the machine: having none is accepted, but a reported one must be
  // an existing directory.
  EXPECT_TRUE(LensCalibrationResolver::DefaultDatabasePath().empty() ||
              std::filesystem::is_directory(LensCalibrationResolver::DefaultDatabasePath()));
}

TEST(OpticsCorrectExports, CudaEntryChecksItsInputBeforeAnyCudaCall) {
  cv::cuda::GpuMat empty;
  LensCalibGpuParams params = DefaultLensCalibGpuParams();
  // Requests a correction, so that neither call below is made with a record that asks for nothing.
  params.apply_distortion = 1;
  CUDA::ApplyLensCalibration(empty, params, nullptr);
  float host[3 * 4 * 4] = {};
  // This constructor only wraps the 48 host floats in a header that does not own them. That works
  // because the type is refused before the pointer could reach the device.
  cv::cuda::GpuMat three_channels(4, 4, CV_32FC3, static_cast<void*>(host));
  EXPECT_THROW(CUDA::ApplyLensCalibration(three_channels, params, nullptr), std::runtime_error);
}

TEST(OpticsCorrectExports, GeometryEntriesDropTheDestinationOfASourceWithoutData) {
  const cv::cuda::GpuMat none;
  cv::cuda::GpuMat dst;
  CUDA::Downsample2xBox(none, dst);
  // The zero sizes and the empty matrix would be unusable for real work; the missing source has to
  // be noticed before they are looked at.
  CUDA::ResizeAreaApprox(none, dst, cv::Size(0, 0));
  CUDA::ResizeLinear(none, dst, cv::Size(0, 0));
  CUDA::WarpAffineLinear(none, dst, cv::Mat(), cv::Size(0, 0), cv::Scalar());
  EXPECT_TRUE(dst.empty());
}

// The OpenCL path needs no GPU of CUDA's: it runs on PoCL from the deliverable itself.
TEST(OpticsCorrectExports, OpenClEntryCorrectsOnTheOpenClDevice) {
  // These tests have no fixture to register the programs, so it is done here before the entry
  // needs them.
  RegisterOpenClBackendPrograms();
  const lens_test::HostImage src = lens_test::GradientImage(32, 24);
  LensCalibGpuParams params = lens_test::RichRecord(32, 24);
  // RichRecord sets the vignetting terms but not this switch; with it on, both kernels' work is
  // compared with the host.
  params.apply_vignetting = 1;
  opencl::OpenClImage image = lens_test::UploadToOpenCl(src);
  OpenCL::Geometry::ApplyLensCalibration(image, params);
  EXPECT_EQ(lens_test::CountMismatches(lens_test::DownloadFromOpenCl(image),
                                       lens_test::WarpOnHost(lens_test::VignettingOnHost(src, params), params)),
            0);
}

}  // namespace
}  // namespace orvane
