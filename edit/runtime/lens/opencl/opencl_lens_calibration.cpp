/*
 * Runs up to three lens correction steps on an OpenCL image, each working on the result of the one
 * before. The entry point validates the image, asks for a plan, and then launches kernels using
 * the plan's record, not the caller's. Vignetting rewrites the buffer in place, while warp and
 * crop fill a new image that is moved over the old one. Failed OpenCL calls become exceptions, and
 * kernels and temporary images are released by their destructors.
 */
#include "orvane/lens/opencl_lens_calibration.h"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "lens_correction_plan.h"
#include "lens_crop_roi.h"
#include "orvane/opencl/shader_forge.h"

namespace orvane::OpenCL::Geometry {
namespace {

using opencl::OpenClImage;

constexpr const char* kLensProgram = "edit_geometry_lens_calib";
constexpr const char* kVignettingKernel = "edit_geometry_lens_vignetting_rgba32f";
constexpr const char* kWarpKernel = "edit_geometry_lens_warp_rgba32f";
// Four 4-byte floats. This holds only for CV_32FC4, so the type is checked before any pitch is
// divided by it.
constexpr std::int64_t kPixelBytes = 16;

void CheckLensOpenClStatus(cl_int status, const char* call) {
  if (status != CL_SUCCESS) {
    throw std::runtime_error(std::string("OpenCL lens calibration: ") + call + " failed with error " +
                             std::to_string(status) + ".");
  }
}

// A kernel of the lens program for one use, released however the call ends.
class LensKernel {
 public:
  explicit LensKernel(const char* name) {
    cl_int status = CL_SUCCESS;
    kernel_ = clCreateKernel(ShaderForge::Instance().GetProgram(kLensProgram), name, &status);
    CheckLensOpenClStatus(status, "clCreateKernel");
    if (kernel_ == nullptr) {
      throw std::runtime_error("OpenCL lens calibration: clCreateKernel returned a null kernel.");
    }
  }
  // A copy would release the same kernel twice.
  LensKernel(const LensKernel&) = delete;
  LensKernel& operator=(const LensKernel&) = delete;
  // Releasing right after the enqueue is fine: OpenCL keeps a kernel until queued commands that
  // use it have finished.
  ~LensKernel() { (void)clReleaseKernel(kernel_); }

  cl_kernel get() const { return kernel_; }

  template <class T>
  void SetArg(cl_uint index, const T& value) {
    // OpenCL copies the value during the call, so temporaries may be passed. sizeof(T) must equal
    // the kernel parameter's size, which is why pitches go in as cl_int and buffers as cl_mem.
    CheckLensOpenClStatus(clSetKernelArg(kernel_, index, sizeof(T), &value), "clSetKernelArg");
  }

 private:
  cl_kernel kernel_ = nullptr;
};

// The kernels trust the image's width, height and pitch; they are the caller's and must describe
// the buffer before anything is queued on it. The pitch in pixels must fit the kernels' int too.
void CheckImageFitsItsBuffer(const OpenClImage& image) {
  cl_int status = CL_SUCCESS;
  const std::size_t buffer_bytes = opencl::image_detail::BufferBytes(image.Buffer(), status);
  CheckLensOpenClStatus(status, "clGetMemObjectInfo");
  // For example, 100 x 50 pixels at a pitch of 1600 bytes need 49 * 1600 + 1600 = 80000 bytes.
  if (!opencl::image_detail::PixelsFitBuffer(image.Width(), image.Height(), image.RowPitch(), kPixelBytes,
                                             buffer_bytes) ||
      image.RowPitch() / kPixelBytes > std::numeric_limits<cl_int>::max()) {
    throw std::runtime_error("OpenCL lens calibration: image width, height and row pitch do not fit its buffer.");
  }
}

// Row pitch in 16-byte pixels, as the kernels take it.
cl_int PitchInPixels(const OpenClImage& image) { return static_cast<cl_int>(image.RowPitch() / kPixelBytes); }

void EnqueueLensKernel2D(cl_kernel kernel, int width, int height) {
  // Checked before the casts below, which would turn a negative size into a huge one.
  if (width <= 0 || height <= 0) {
    return;
  }
  // One work-item per pixel; the null local size leaves the grouping to the OpenCL runtime.
  const std::size_t global[2] = {static_cast<std::size_t>(width), static_cast<std::size_t>(height)};
  CheckLensOpenClStatus(
      clEnqueueNDRangeKernel(ComputeHub::Instance().Queue(), kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
      "clEnqueueNDRangeKernel");
}

void RunLensVignettingKernel(OpenClImage& image, const LensCalibGpuParams& record) {
  LensKernel kernel(kVignettingKernel);
  const cl_mem buffer = image.Buffer();
  kernel.SetArg(0, buffer);
  kernel.SetArg(1, PitchInPixels(image));
  kernel.SetArg(2, record);
  EnqueueLensKernel2D(kernel.get(), image.Width(), image.Height());
}

void RunLensWarpKernel(const OpenClImage& src, OpenClImage& dst, const LensCalibGpuParams& record) {
  // The new buffer has packed rows, but the source may be padded, so each pitch is passed
  // separately. At 100 pixels wide, a source pitch of 1920 bytes gives 120 and the destination
  // gives 100.
  dst.Create(src.Width(), src.Height(), src.Type());
  LensKernel kernel(kWarpKernel);
  const cl_mem src_buffer = src.Buffer();
  const cl_mem dst_buffer = dst.Buffer();
  kernel.SetArg(0, src_buffer);
  kernel.SetArg(1, PitchInPixels(src));
  kernel.SetArg(2, dst_buffer);
  kernel.SetArg(3, PitchInPixels(dst));
  kernel.SetArg(4, record);
  EnqueueLensKernel2D(kernel.get(), dst.Width(), dst.Height());
}

}  // namespace

void ApplyLensCalibration(opencl::OpenClImage& image, const LensCalibGpuParams& params) {
  if (image.Empty()) {
    return;
  }
  if (image.Type() != CV_32FC4) {
    throw std::runtime_error("OpenCL lens calibration expects CV_32FC4 input.");
  }
  CheckImageFitsItsBuffer(image);
  const lens_detail::LensCorrectionPlan plan = lens_detail::PlanLensCorrection(params, image.Width(), image.Height());
  if (!plan.Any()) {
    return;
  }
  if (plan.vignetting) {
    RunLensVignettingKernel(image, plan.record);
  }
  if (plan.warp) {
    OpenClImage warped;
    RunLensWarpKernel(image, warped, plan.record);
    // The old buffer is released here while the warp may still be queued; OpenCL defers freeing it
    // until that command is done.
    image = std::move(warped);
  }
  if (plan.rect_crop) {
    const cv::Rect roi = lens_detail::ComputeRectCropRoi(plan.record);
    // One smaller side is enough: 4000 x 2800 out of 4000 x 3000 is cropped, while an equal size
    // skips the copy. An empty region leaves the image uncropped.
    if (roi.width > 0 && roi.height > 0 && (roi.width < image.Width() || roi.height < image.Height())) {
      OpenClImage cropped;
      image.Crop(cropped, roi);
      image = std::move(cropped);
    }
  }
  // Crop waits for its own copy, but vignetting and warp only enqueue, so this wait covers them
  // when no crop ran.
  CheckLensOpenClStatus(clFinish(ComputeHub::Instance().Queue()), "clFinish");
}

}  // namespace orvane::OpenCL::Geometry
