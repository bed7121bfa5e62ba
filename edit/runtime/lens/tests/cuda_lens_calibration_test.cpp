// The CUDA lens correction entry on the fake CUDA runtime: the kernels run through their host
// twins, so the real launch choices, streams, buffer hand-over and error handling are checked,
// and the pixels against the host math of the shared lens source.
#include <gtest/gtest.h>

#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/fake_cuda/fake_cuda.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/lens/cuda_lens_calibration.h"
#include "orvane/testing/error_of.h"
#include "support/lens_test_support.h"

namespace orvane {
namespace {

using lens_test::GradientImage;
using lens_test::HostImage;
using orvane::testing::ErrorOf;
namespace fake = orvane::fake_cuda;

// Runs CUDA::ApplyLensCalibration end to end: a typical test uploads a synthetic image, fills a
// parameter record, clears the call log and runs the entry, then inspects the log and downloads
// the pixels for comparison. The log, injected failures and allocation count of the fake runtime
// are shared state, so the fixture resets them before each test. The log has to be cleared after
// the upload and read before the download, because both helpers make runtime calls of their own.
// Matrices are released by hand at the end of a test.
cv::cuda::GpuMat Upload(const HostImage& host) {
  cv::cuda::GpuMat mat;
  cuda::CreateGpuMat(mat, host.height, host.width, CV_32FC4, nullptr, "test upload");
  EXPECT_EQ(
      cudaMemcpy2D(mat.data, mat.step, host.bytes(), host.step(), host.step(), host.height, cudaMemcpyHostToDevice),
      cudaSuccess);
  return mat;
}

HostImage Download(const cv::cuda::GpuMat& mat) {
  HostImage host(mat.cols, mat.rows);
  // Host rows are packed, so host.step() serves both as the host pitch and as the bytes copied per
  // row, while the matrix keeps its own, possibly wider, step. EXPECT is used because ASSERT
  // cannot return from a function that has a result.
  EXPECT_EQ(
      cudaMemcpy2D(host.bytes(), host.step(), mat.data, mat.step, host.step(), host.height, cudaMemcpyDeviceToHost),
      cudaSuccess);
  return host;
}

// The comparison is bit for bit, with no tolerance, so even 0.0 and -0.0 count as different. The
// size assertions come first to keep memcmp within both buffers; when one fails, only this helper
// returns and the calling test goes on.
void ExpectSameImage(const HostImage& actual, const HostImage& expected) {
  ASSERT_EQ(actual.width, expected.width);
  ASSERT_EQ(actual.height, expected.height);
  EXPECT_EQ(std::memcmp(actual.pixels.data(), expected.pixels.data(), actual.pixels.size() * sizeof(LensPixel)), 0);
}

// A record for a cols x rows image, centred, one normalised unit per 50 pixels.
LensCalibGpuParams Record(int cols, int rows) {
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  p.norm_scale = 1.0f / 50.0f;
  p.inv_norm_scale = 50.0f;
  // The centre is the midpoint between the first and last pixel, in normalised units: 40 columns
  // give 39 * 0.5 / 50 = 0.39, which is pixel 19.5. The image and crop reference sizes stay at
  // their defaults here.
  p.center_x = (cols - 1) * 0.5f / 50.0f;
  p.center_y = (rows - 1) * 0.5f / 50.0f;
  return p;
}

// Asks for a crop of `mode` with bounds left, right, top, bottom.
void SetCrop(LensCalibGpuParams& p, int mode, float left, float right, float top, float bottom) {
  p.apply_crop = 1;
  // The circle flag and the mode are set together so that they cannot disagree. The bounds are
  // fractions of the crop reference size, not pixels.
  p.circle_crop = mode == ORVANE_LENS_CROP_CIRCLE;
  p.crop_mode = mode;
  p.crop_bounds[0] = left;
  p.crop_bounds[1] = right;
  p.crop_bounds[2] = top;
  p.crop_bounds[3] = bottom;
}

// Turns on geometry and TCA together, which the entry handles in a single warp launch. The two TCA
// terms lie on opposite sides of 1, so mixing them up would change the pixels.
LensCalibGpuParams DistortionAndTca(int cols, int rows) {
  LensCalibGpuParams p = Record(cols, rows);
  p.apply_distortion = 1;
  p.distortion_model = ORVANE_LENS_DISTORTION_POLY3;
  p.distortion_terms[0] = -0.08f;
  p.apply_tca = 1;
  p.tca_model = ORVANE_LENS_TCA_LINEAR;
  p.tca_terms[0] = 1.01f;
  p.tca_terms[1] = 0.99f;
  return p;
}

// Keeps the names in call order, so a test can check what ran before what and not only how often.
std::vector<std::string> Apis() {
  std::vector<std::string> apis;
  for (const fake::CallRecord& call : fake::Calls()) {
    apis.push_back(call.api);
  }
  return apis;
}

// OpenCV without CUDA cannot make a stream; a zeroed stream object stands for one whose raw CUDA
// stream is the legacy default stream, which is enough to take the entry's stream path.
class StandInStream {
 public:
  StandInStream() { std::memset(storage_, 0, sizeof(storage_)); }
  cv::cuda::Stream* get() { return std::launder(reinterpret_cast<cv::cuda::Stream*>(storage_)); }

 private:
  // Size and alignment are those of a real stream, but neither its constructor nor its destructor
  // ever runs. The storage lives inside this object, so the object has to outlive every call that
  // is given the pointer.
  alignas(cv::cuda::Stream) unsigned char storage_[sizeof(cv::cuda::Stream)];
};

class CudaLensCalibration : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

// The matrix has a type the entry otherwise refuses, so returning without an exception shows that
// emptiness is checked before the type.
TEST_F(CudaLensCalibration, EmptyImageIsLeftAloneWhateverItsType) {
  cv::cuda::GpuMat empty(0, 0, CV_32FC3, static_cast<void*>(nullptr));
  LensCalibGpuParams p = DistortionAndTca(8, 8);
  CUDA::ApplyLensCalibration(empty, p, nullptr);
  EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(CudaLensCalibration, OtherTypesThrowAndLeaveTheImage) {
  cv::cuda::GpuMat image;
  cuda::CreateGpuMat(image, 4, 4, CV_32FC3, nullptr, "test");
  const uchar* data = image.data;
  fake::ClearCalls();
  try {
    CUDA::ApplyLensCalibration(image, DistortionAndTca(4, 4), nullptr);
    // Reached only when the entry returns normally; without this line a missing exception would
    // pass unnoticed. The try block is used instead of EXPECT_THROW because the message text is
    // checked too.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "CUDA::ApplyLensCalibration expects CV_32FC4 input");
  }
  EXPECT_EQ(image.data, data);
  EXPECT_TRUE(fake::Calls().empty());
  cuda::ReleaseGpuMat(image, nullptr);
}

TEST_F(CudaLensCalibration, NothingToApplyLaunchesNothingAndDoesNotSynchronise) {
  cv::cuda::GpuMat image = Upload(GradientImage(8, 8));
  LensCalibGpuParams p = Record(8, 8);
  p.apply_crop = 1;  // a crop without a mode is no crop
  p.scale = 2.0f;    // the scale alone does not start the warp
  fake::ClearCalls();
  CUDA::ApplyLensCalibration(image, p, nullptr);
  // The whole log must be empty, which rules out a synchronisation or an allocation as well as a
  // launch.
  EXPECT_TRUE(fake::Calls().empty());
  cuda::ReleaseGpuMat(image, nullptr);
}

TEST_F(CudaLensCalibration, VignettingRunsInPlaceAndSynchronisesTheDevice) {
  const HostImage src = GradientImage(37, 21);
  cv::cuda::GpuMat image = Upload(src);
  const uchar* data = image.data;
  LensCalibGpuParams p = Record(37, 21);
  p.apply_vignetting = 1;
  p.vignetting_terms[0] = -0.3f;
  p.vignetting_terms[1] = 0.05f;
  fake::ClearCalls();
  CUDA::ApplyLensCalibration(image, p, nullptr);

  EXPECT_EQ(fake::LaunchedKernelNames(), std::vector<std::string>{"LensVignettingKernel"});
  const fake::CallRecord launch = fake::Launches().at(0);
  // Blocks of 16 x 16 are rounded up to cover the image: 37 columns need 3 blocks (48) and 21 rows
  // need 2 (32). Neither side is a multiple of 16, so the last blocks are only partly filled.
  EXPECT_EQ(launch.grid.x, 3u);
  EXPECT_EQ(launch.grid.y, 2u);
  EXPECT_EQ(launch.block.x, 16u);
  EXPECT_EQ(launch.block.y, 16u);
  EXPECT_EQ(launch.shared_bytes, 0u);
  EXPECT_EQ(fake::CountCalls("cudaDeviceSynchronize"), 1u);
  // An unchanged pointer shows that vignetting writes into the caller's buffer and takes no
  // scratch matrix.
  EXPECT_EQ(image.data, data);

  ExpectSameImage(Download(image), lens_test::VignettingOnHost(src, p));
  cuda::ReleaseGpuMat(image, nullptr);
}

TEST_F(CudaLensCalibration, WarpReplacesTheImageAndFreesTheOldBufferAfterTheDevice) {
  const HostImage src = GradientImage(40, 30);
  cv::cuda::GpuMat image = Upload(src);
  const uchar* old_data = image.data;
  // Taken after the upload, so it already counts the source buffer. The warp has to allocate one
  // matrix and free one to come back to this number.
  const std::size_t live = fake::LiveAllocationCount();
  const LensCalibGpuParams p = DistortionAndTca(40, 30);
  fake::ClearCalls();
  CUDA::ApplyLensCalibration(image, p, nullptr);

  EXPECT_EQ(fake::LaunchedKernelNames(), std::vector<std::string>{"LensWarpGeometryTcaKernel"});
  EXPECT_NE(image.data, old_data);
  EXPECT_EQ(fake::LiveAllocationCount(), live);  // the new matrix in, the old one freed
  const std::vector<std::string> apis = Apis();
  const auto launch = std::find(apis.begin(), apis.end(), "cudaLaunchKernel");
  // Both searches start at the launch, so earlier calls cannot satisfy them. A missing
  // synchronisation yields end() and fails the comparison below; a missing free would show in the
  // allocation count above.
  const auto sync = std::find(launch, apis.end(), "cudaDeviceSynchronize");
  const auto free = std::find(launch, apis.end(), "cudaFree");
  EXPECT_LT(sync, free);

  LensCalibGpuParams completed = p;
  // The record given to the entry left these sizes unset, so the host result is computed with the
  // matrix's own size, which the entry has to fill in for itself.
  completed.image_width = completed.crop_reference_width = 40;
  completed.image_height = completed.crop_reference_height = 30;
  ExpectSameImage(Download(image), lens_test::WarpOnHost(src, completed));
  cuda::ReleaseGpuMat(image, nullptr);
}

// A record naming a larger image than the matrix holds: the warp reads only the real matrix.
// Positions past a row's end would otherwise land in the row padding or the next row.
TEST_F(CudaLensCalibration, WarpReadsOnlyTheRealMatrixWhenTheRecordNamesALargerImage) {
  const HostImage src = GradientImage(40, 30);
  cv::cuda::GpuMat image = Upload(src);
  LensCalibGpuParams p = Record(40, 30);
  p.apply_distortion = 1;
  p.distortion_model = ORVANE_LENS_DISTORTION_POLY3;
  p.distortion_terms[0] = 0.05f;
  p.scale = 0.6f;  // shrinks the picture: the border samples far outside the source
  // Copied once everything else is set, so the two records differ only in the four sizes: 40 x 30
  // here against 160 x 120 in the one the entry receives.
  LensCalibGpuParams actual_size = p;
  actual_size.image_width = actual_size.crop_reference_width = 40;
  actual_size.image_height = actual_size.crop_reference_height = 30;
  p.image_width = p.crop_reference_width = 160;
  p.image_height = p.crop_reference_height = 120;
  CUDA::ApplyLensCalibration(image, p, nullptr);
  const HostImage result = Download(image);
  ExpectSameImage(result, lens_test::WarpOnHost(src, actual_size));
  // Row 15 lies next to the vertical centre at 14.5, so these two pixels leave the source
  // sideways, one past each end of a row. Samples out there have to come back as zero.
  EXPECT_EQ(result.at(0, 15).x, 0.0f);
  EXPECT_EQ(result.at(39, 15).w, 0.0f);
  cuda::ReleaseGpuMat(image, nullptr);
}

TEST_F(CudaLensCalibration, CircleCropAloneRunsTheWarpAndCropsNothing) {
  const HostImage src = GradientImage(32, 32);
  cv::cuda::GpuMat image = Upload(src);
  LensCalibGpuParams p = Record(32, 32);
  SetCrop(p, ORVANE_LENS_CROP_CIRCLE, 0.25f, 0.75f, 0.25f, 0.75f);
  fake::ClearCalls();
  ::testing::internal::CaptureStdout();
  CUDA::ApplyLensCalibration(image, p, nullptr);
  // The rectangle crop prints its region, so silence shows that the circle did not take that path.
  // The circle only changes alpha, and the image keeps its size.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fake::LaunchedKernelNames(), std::vector<std::string>{"LensWarpGeometryTcaKernel"});
  const HostImage result = Download(image);
  EXPECT_EQ(result.width, 32);
  // This corner is about 21.9 pixels from the centre at 15.5, while (16, 16) below is about 0.7
  // pixels from it, so the two lie clearly on either side of the circle's edge.
  EXPECT_EQ(result.at(0, 0).w, 0.0f);            // outside the circle: transparent
  EXPECT_EQ(result.at(0, 0).x, src.at(0, 0).x);  // colour kept
  EXPECT_EQ(result.at(16, 16).w, src.at(16, 16).w);
  cuda::ReleaseGpuMat(image, nullptr);
}

TEST_F(CudaLensCalibration, RectangleCropPrintsItsLinesAndCopiesTheRegion) {
  const HostImage src = GradientImage(600, 400);
  cv::cuda::GpuMat image = Upload(src);
  LensCalibGpuParams p = Record(600, 400);
  // On 600 x 400 the region starts at 0.1 * 600 = 60 and 0.2 * 400 = 80, and measures 0.8 * 600 =
  // 480 by 0.6 * 400 = 240.
  SetCrop(p, ORVANE_LENS_CROP_RECTANGLE, 0.1f, 0.9f, 0.2f, 0.8f);  // no reference size: the image's is taken
  fake::ClearCalls();
  ::testing::internal::CaptureStdout();
  CUDA::ApplyLensCalibration(image, p, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "LensCalib CUDA rect crop: src=600x400 roi=(60, 80, 480, 240)\n"
            "LensCalib CUDA rect crop result: 480x240\n");
  EXPECT_TRUE(fake::LaunchedKernelNames().empty());
  // Counted before Download, which makes a cudaMemcpy2D call itself and would raise the number to
  // 2.
  EXPECT_EQ(fake::CountCalls("cudaMemcpy2D"), 1u);
  const HostImage result = Download(image);
  ASSERT_EQ(result.width, 480);
  ASSERT_EQ(result.height, 240);
  // The first and last pixel of the region and one inside it: (479, 239) must come from source
  // pixel (539, 319). An offset or size wrong by one would show at the corners.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{479, 239}, std::pair{100, 50}}) {
    EXPECT_EQ(result.at(x, y).x, src.at(x + 60, y + 80).x);
    EXPECT_EQ(result.at(x, y).y, src.at(x + 60, y + 80).y);
  }
  cuda::ReleaseGpuMat(image, nullptr);
}

TEST_F(CudaLensCalibration, WithAStreamNothingWaitsExceptTheFreeOfAReplacedBuffer) {
  const HostImage src = GradientImage(64, 48);
  cv::cuda::GpuMat image = Upload(src);
  LensCalibGpuParams p = DistortionAndTca(64, 48);
  p.apply_vignetting = 1;
  // Half of each side remains, so 64 x 48 becomes 32 x 24. With vignetting and the warp also on,
  // one call passes through all three stages.
  SetCrop(p, ORVANE_LENS_CROP_RECTANGLE, 0.25f, 0.75f, 0.25f, 0.75f);
  StandInStream stream;
  fake::ClearCalls();
  ::testing::internal::CaptureStdout();
  CUDA::ApplyLensCalibration(image, p, stream.get());
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(fake::LaunchedKernelNames(),
            (std::vector<std::string>{"LensVignettingKernel", "LensWarpGeometryTcaKernel"}));
  EXPECT_EQ(fake::CountCalls("cudaDeviceSynchronize"), 0u);
  EXPECT_EQ(fake::CountCalls("cudaMemcpy2DAsync"), 1u);
  EXPECT_EQ(fake::CountCalls("cudaMemcpy2D"), 0u);
  // Two buffers were given up (the source of the warp, the warped image after the crop); each
  // free waits for the stream first.
  const std::vector<std::string> apis = Apis();
  int frees = 0;
  for (std::size_t i = 0; i < apis.size(); ++i) {
    if (apis[i] == "cudaFree") {
      ++frees;
      // Guards the i - 1 below, which would wrap around for an unsigned index of 0.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(apis[i - 1], "cudaStreamSynchronize");
    }
  }
  // Vignetting works in place and gives up no buffer, so the warp and the crop account for both
  // frees.
  EXPECT_EQ(frees, 2);
  EXPECT_EQ(image.cols, 32);
  EXPECT_EQ(image.rows, 24);
  cuda::ReleaseGpuMat(image, nullptr);
}

TEST_F(CudaLensCalibration, CudaErrorsAreReportedAndThrownNotAProcessExit) {
  struct Case {
    const char* name;
    // Names either a kernel or a runtime call to fail; null when the error is already pending
    // before the entry starts.
    const char* failing;
    bool pending;
  } cases[] = {
      {"warp launch", "LensWarpGeometryTcaKernel", false},
      {"synchronisation", "cudaDeviceSynchronize", false},
      {"earlier asynchronous failure", nullptr, true},
  };
  for (const Case& c : cases) {
    // Clears the failure injected by the previous case, which could otherwise reach this one.
    fake::Reset();
    cv::cuda::GpuMat image = Upload(GradientImage(20, 20));
    const uchar* data = image.data;
    const std::size_t live = fake::LiveAllocationCount();
    if (c.pending) {
      // Set after the upload, so that the entry is the first to meet the error.
      fake::SetPendingError(cudaErrorLaunchFailure);
    } else {
      fake::FailCall(c.failing, cudaErrorLaunchFailure);
    }
    ::testing::internal::CaptureStderr();
    // Stays empty when nothing is thrown, which then fails the prefix check below.
    std::string message;
    try {
      CUDA::ApplyLensCalibration(image, DistortionAndTca(20, 20), nullptr);
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string prefix = std::string("CUDA Error: ") + cudaGetErrorString(cudaErrorLaunchFailure) + " at ";
    // Searching backwards from position 0 can only match at the start, so this is a starts-with
    // test. The rest of the message holds the source location.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find("cuda_lens_calibration.cpp:"), std::string::npos) << c.name;
    // The same text goes to stderr and into the exception, with a newline added only on stderr.
    EXPECT_EQ(err, message + "\n") << c.name;
    EXPECT_EQ(image.data, data) << c.name;                   // the image keeps its buffer
    EXPECT_EQ(fake::LiveAllocationCount(), live) << c.name;  // the scratch matrix was freed
    cuda::ReleaseGpuMat(image, nullptr);
  }
}

TEST_F(CudaLensCalibration, CropRegionBeyondTheImageIsRefused) {
  cv::cuda::GpuMat image = Upload(GradientImage(16, 16));
  LensCalibGpuParams p = Record(16, 16);
  // The bounds are taken against this reference size, so 0.5 to 1.0 of 64 asks for pixels 32 to 64
  // of an image that has only 16.
  p.crop_reference_width = p.crop_reference_height = 64;
  SetCrop(p, ORVANE_LENS_CROP_RECTANGLE, 0.5f, 1.0f, 0.5f, 1.0f);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(CUDA::ApplyLensCalibration(image, p, nullptr), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(image.cols, 16);
  cuda::ReleaseGpuMat(image, nullptr);
}

// Headers claiming more than the memory under them holds: refused before any launch, the image
// untouched (under the sanitizers an access past the buffer would stop the test).
TEST_F(CudaLensCalibration, HeadersBeyondTheirBufferAreRefusedBeforeAnyLaunch) {
  cv::cuda::GpuMat image = Upload(GradientImage(16, 16));
  const HostImage before = Download(image);
  // Each header breaks a different rule. 4096 columns agree with their own step, so only the
  // buffer's real extent exposes them. A step of 16 pixels plus 4 bytes fits a single row, so only
  // the whole-pixel rule refuses it. Zero columns with data present is an error, unlike the empty
  // matrix without data.
  const struct {
    const char* name;
    int cols;
    int rows;
    std::size_t step;
  } lies[] = {
      {"64 columns in the same step", 64, 16, image.step},
      {"4096 columns with a matching step", 4096, 16, 4096 * sizeof(LensPixel)},
      {"more rows", 16, 17, image.step},
      {"longer step", 16, 16, image.step * 2},
      {"step at a partial pixel", 16, 1, 16 * sizeof(LensPixel) + 4},
      {"data but no columns", 0, 16, image.step},
  };
  for (const auto& lie : lies) {
    cv::cuda::GpuMat forged = image;  // the same buffer, span and count
    forged.cols = lie.cols;
    forged.rows = lie.rows;
    forged.step = lie.step;
    fake::ClearCalls();
    ::testing::internal::CaptureStdout();
    // The record describes the true 16 x 16 image throughout, so the refusal can only come from
    // the header.
    EXPECT_EQ(ErrorOf([&] { CUDA::ApplyLensCalibration(forged, DistortionAndTca(16, 16), nullptr); }),
              "CUDA::ApplyLensCalibration: image width, height and step do not fit its buffer")
        << lie.name;
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fake::LaunchedKernelNames().empty()) << lie.name;
    EXPECT_EQ(forged.data, image.data) << lie.name;
    // Gives up only this header's share of the buffer; image still holds its own, which the next
    // case and the final download rely on.
    cuda::ReleaseGpuMat(forged, nullptr);
  }
  ExpectSameImage(Download(image), before);
  cuda::ReleaseGpuMat(image, nullptr);
}

}  // namespace
}  // namespace orvane
