// The OpenCL program built from the shared lens source computes what the host computes with
// the same text: both kernels on PoCL against the host per-pixel functions.
#include <gtest/gtest.h>

#include <vector>

#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_kernel_cache.h"
#include "orvane/opencl/opencl_runtime.h"
#include "support/lens_test_support.h"

namespace orvane {
namespace {

using lens_test::GradientImage;
using lens_test::HostImage;

// The sides differ, so exchanging width and height anywhere would change the result.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

LensCalibGpuParams RichRecord() { return lens_test::RichRecord(kWidth, kHeight); }

class LensOpenClKernels : public ::testing::Test {
 protected:
  // This runs once, before the first test of the suite, because Run takes its context, queue and
  // kernels from the runtime.
  static void SetUpTestSuite() { InitializeOpenClRuntime({}); }

  // Runs one kernel over the image and returns the pixels it wrote.
  static HostImage Run(const char* kernel_name, const HostImage& src, const LensCalibGpuParams& record, bool warp) {
    auto& hub = ComputeHub::Instance();
    HostImage input = src;
    const std::size_t bytes = input.pixels.size() * sizeof(LensPixel);
    cl_int status = CL_SUCCESS;
    // The vignetting kernel writes its result into this buffer, so it must be writable as well as
    // filled. The copy flag takes the pixels at creation, and later kernel writes do not reach the
    // host copy.
    cl_mem in = clCreateBuffer(hub.Context(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bytes, input.bytes(), &status);
    EXPECT_EQ(status, CL_SUCCESS);
    cl_mem out = clCreateBuffer(hub.Context(), CL_MEM_READ_WRITE, bytes, nullptr, &status);
    EXPECT_EQ(status, CL_SUCCESS);
    // The kernel is obtained from the cache and is not released here, unlike the two buffers
    // created above.
    cl_kernel kernel = OpenClKernelCache::Instance().GetKernel("edit_geometry_lens_calib", kernel_name);
    // The pitch is counted in pixels, not bytes.
    const cl_int pitch = src.width;
    // A running index keeps the arguments in order for both signatures: source and pitch, then for
    // the warp the destination and its pitch, and last the record.
    cl_uint arg = 0;
    EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_mem), &in), CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_int), &pitch), CL_SUCCESS);
    if (warp) {
      EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_mem), &out), CL_SUCCESS);
      EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_int), &pitch), CL_SUCCESS);
    }
    // The record is passed by value as raw bytes, so host and device must agree on its size and
    // layout.
    EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(record), &record), CL_SUCCESS);
    // One work item handles one pixel.
    const std::size_t global[2] = {static_cast<std::size_t>(src.width), static_cast<std::size_t>(src.height)};
    EXPECT_EQ(clEnqueueNDRangeKernel(hub.Queue(), kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
              CL_SUCCESS);
    HostImage result(src.width, src.height);
    // The warp result is in the second buffer, the vignetting result in the first. The read
    // blocks, so the pixels have arrived before the buffers are released.
    EXPECT_EQ(clEnqueueReadBuffer(hub.Queue(), warp ? out : in, CL_TRUE, 0, bytes, result.bytes(), 0, nullptr, nullptr),
              CL_SUCCESS);
    clReleaseMemObject(in);
    clReleaseMemObject(out);
    return result;
  }
};

TEST_F(LensOpenClKernels, WarpMatchesTheHostMath) {
  const HostImage src = GradientImage(kWidth, kHeight);
  const LensCalibGpuParams record = RichRecord();
  const HostImage host = lens_test::WarpOnHost(src, record);
  int transparent = 0;
  for (const LensPixel& pixel : host.pixels) {
    transparent += pixel.w == 0.0f;
  }
  // Without this check the comparison could pass on a record that never reaches the transparent
  // cases.
  EXPECT_GT(transparent, 0);  // the circle crop and the outer ring are exercised
  EXPECT_EQ(lens_test::CountMismatches(Run("edit_geometry_lens_warp_rgba32f", src, record, true), host), 0);
}

TEST_F(LensOpenClKernels, VignettingMatchesTheHostMath) {
  const HostImage src = GradientImage(kWidth, kHeight);
  const LensCalibGpuParams record = RichRecord();
  // Both sides start from the same unchanged source, since Run works on its own copy.
  EXPECT_EQ(lens_test::CountMismatches(Run("edit_geometry_lens_vignetting_rgba32f", src, record, false),
                                       lens_test::VignettingOnHost(src, record)),
            0);
}

}  // namespace
}  // namespace orvane
