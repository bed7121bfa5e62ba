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

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Every geometric step at once: projection change, ptlens distortion, poly3 TCA, a scale and
// the circle crop, plus vignetting terms.
LensCalibGpuParams RichRecord() {
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  p.image_width = p.crop_reference_width = kWidth;
  p.image_height = p.crop_reference_height = kHeight;
  p.norm_scale = 1.0f / 40.0f;
  p.inv_norm_scale = 40.0f;
  p.center_x = 32.5f / 40.0f;
  p.center_y = 23.0f / 40.0f;
  p.source_projection = ORVANE_LENS_PROJECTION_EQUISOLID;
  p.target_projection = ORVANE_LENS_PROJECTION_RECT;
  p.apply_projection = 1;
  p.distortion_model = ORVANE_LENS_DISTORTION_PTLENS;
  p.distortion_terms[0] = 0.02f;
  p.distortion_terms[1] = -0.05f;
  p.distortion_terms[2] = 0.03f;
  p.apply_distortion = 1;
  p.tca_model = ORVANE_LENS_TCA_POLY3;
  p.tca_terms[0] = 1.002f;
  p.tca_terms[1] = 0.998f;
  p.tca_terms[2] = 0.001f;
  p.tca_terms[5] = -0.002f;
  p.apply_tca = 1;
  p.scale = 1.1f;
  p.crop_bounds[0] = 0.1f;
  p.crop_bounds[1] = 0.9f;
  p.crop_bounds[2] = 0.05f;
  p.crop_bounds[3] = 0.95f;
  p.crop_mode = ORVANE_LENS_CROP_CIRCLE;
  p.apply_crop = p.circle_crop = 1;
  p.vignetting_terms[0] = -0.3f;
  p.vignetting_terms[1] = 0.1f;
  p.vignetting_terms[2] = -0.02f;
  return p;
}

class LensOpenClKernels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeOpenClRuntime({}); }

  // Runs one kernel over the image and returns the pixels it wrote.
  static HostImage Run(const char* kernel_name, const HostImage& src, const LensCalibGpuParams& record, bool warp) {
    auto& hub = ComputeHub::Instance();
    HostImage input = src;
    const std::size_t bytes = input.pixels.size() * sizeof(LensPixel);
    cl_int status = CL_SUCCESS;
    cl_mem in = clCreateBuffer(hub.Context(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bytes, input.bytes(), &status);
    EXPECT_EQ(status, CL_SUCCESS);
    cl_mem out = clCreateBuffer(hub.Context(), CL_MEM_READ_WRITE, bytes, nullptr, &status);
    EXPECT_EQ(status, CL_SUCCESS);
    cl_kernel kernel = OpenClKernelCache::Instance().GetKernel("edit_geometry_lens_calib", kernel_name);
    const cl_int pitch = src.width;
    cl_uint arg = 0;
    EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_mem), &in), CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_int), &pitch), CL_SUCCESS);
    if (warp) {
      EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_mem), &out), CL_SUCCESS);
      EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_int), &pitch), CL_SUCCESS);
    }
    EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(record), &record), CL_SUCCESS);
    const std::size_t global[2] = {static_cast<std::size_t>(src.width), static_cast<std::size_t>(src.height)};
    EXPECT_EQ(clEnqueueNDRangeKernel(hub.Queue(), kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
              CL_SUCCESS);
    HostImage result(src.width, src.height);
    EXPECT_EQ(clEnqueueReadBuffer(hub.Queue(), warp ? out : in, CL_TRUE, 0, bytes, result.bytes(), 0, nullptr, nullptr),
              CL_SUCCESS);
    clReleaseMemObject(in);
    clReleaseMemObject(out);
    return result;
  }

  static void ExpectSame(const HostImage& device, const HostImage& host) {
    int mismatches = 0;
    for (std::size_t i = 0; i < host.pixels.size(); ++i) {
      const LensPixel& d = device.pixels[i];
      const LensPixel& h = host.pixels[i];
      const float values[4][2] = {{d.x, h.x}, {d.y, h.y}, {d.z, h.z}, {d.w, h.w}};
      for (const auto& [a, b] : values) {
        if (std::fabs(a - b) > 2e-3f * (1.0f + std::fabs(b))) {
          ++mismatches;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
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
  EXPECT_GT(transparent, 0);  // the circle crop and the outer ring are exercised
  ExpectSame(Run("edit_geometry_lens_warp_rgba32f", src, record, true), host);
}

TEST_F(LensOpenClKernels, VignettingMatchesTheHostMath) {
  const HostImage src = GradientImage(kWidth, kHeight);
  const LensCalibGpuParams record = RichRecord();
  HostImage host = src;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      LensVignettingPixel(host.bytes(), host.step(), x, y, &record);
    }
  }
  ExpectSame(Run("edit_geometry_lens_vignetting_rgba32f", src, record, false), host);
}

}  // namespace
}  // namespace orvane
