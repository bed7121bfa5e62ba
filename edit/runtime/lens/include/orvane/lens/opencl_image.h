#pragma once

// An image in one OpenCL buffer of the process-wide ComputeHub context: the editor's image type
// for its OpenCL pipeline and the lens correction's. Rows are packed (row pitch = width × the
// OpenCV element size of `type`). Only the default constructor lives in OpticsCorrect; the rest
// is here so the editor compiles it into its own code.
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "orvane/lens/optics_correct_export.h"
#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_api.h"
#include "orvane/opencl/opencl_api_counters.h"

namespace orvane::opencl {

namespace image_detail {

// The hub every image buffer and copy uses, initialised with default options on first use
// (nothing happens once the editor has initialised it).
inline ComputeHub& EnsureComputeHub() {
  ComputeHub& hub = ComputeHub::Instance();
  hub.Initialize(OpenClInitializationOptions{});
  return hub;
}

inline void CheckImageOpenClStatus(cl_int status, const char* call) {
  if (status != CL_SUCCESS) {
    throw std::runtime_error(std::string("OpenClImage: ") + call + " failed with error " + std::to_string(status) +
                             ".");
  }
}

// The size of `buffer` in bytes (CL_MEM_SIZE), with the query's status in `status`.
inline std::size_t BufferBytes(cl_mem buffer, cl_int& status) {
  std::size_t bytes = 0;
  status = clGetMemObjectInfo(buffer, CL_MEM_SIZE, sizeof(bytes), &bytes, nullptr);
  return bytes;
}

// Whether `height` rows of `width` pixels of `element` bytes, `row_pitch` bytes apart, lie
// within `buffer_bytes`, with rows at whole pixels. The fields are public, so they may say
// anything about the buffer they sit beside; this is checked before any work is queued on it.
inline bool PixelsFitBuffer(int width, int height, std::int64_t row_pitch, std::int64_t element,
                            std::size_t buffer_bytes) {
  if (width <= 0 || height <= 0 || element <= 0 || row_pitch <= 0 || row_pitch % element != 0) {
    return false;
  }
  const std::int64_t row_bytes = static_cast<std::int64_t>(width) * element;
  if (row_pitch < row_bytes || static_cast<std::uint64_t>(row_bytes) > buffer_bytes) {
    return false;
  }
  // (height - 1) × row_pitch + row_bytes ≤ buffer_bytes, without overflow.
  const std::uint64_t room = static_cast<std::uint64_t>(buffer_bytes) - static_cast<std::uint64_t>(row_bytes);
  return static_cast<std::uint64_t>(height - 1) <= room / static_cast<std::uint64_t>(row_pitch);
}

}  // namespace image_detail

// Move-only owner of one buffer; the destructor releases it.
class OpenClImage {
 public:
  // Empty: no buffer, 0 × 0, type -1, row pitch 0.
  ORVANE_OPTICSCORRECT_API OpenClImage();
  OpenClImage(const OpenClImage&) = delete;
  OpenClImage& operator=(const OpenClImage&) = delete;
  OpenClImage(OpenClImage&& other) noexcept : OpenClImage() { TakeFrom(other); }
  OpenClImage& operator=(OpenClImage&& other) noexcept {
    if (this != &other) {
      Release();
      TakeFrom(other);
    }
    return *this;
  }
  ~OpenClImage() { Release(); }

  cl_mem Buffer() const { return buffer; }
  int Width() const { return width; }
  int Height() const { return height; }
  int Type() const { return type; }
  std::int64_t RowPitch() const { return row_pitch; }
  bool Empty() const { return buffer == nullptr || width <= 0 || height <= 0; }

  void Release() noexcept {
    if (buffer != nullptr) {
      // Nobody could act on a failed release of a buffer that is being dropped.
      (void)clReleaseMemObject(buffer);
      NoteOpenClReleaseMemObject();
    }
    ResetFields();
  }

  // (Re)allocates width × height pixels of `type`; keeps the buffer and its contents when the
  // image already has that shape. Throws on a non-positive size or an OpenCL failure, which
  // leaves the image empty.
  void Create(int new_width, int new_height, int new_type) {
    if (new_width <= 0 || new_height <= 0) {
      throw std::runtime_error("OpenClImage: image dimensions must be positive.");
    }
    const std::int64_t pitch = static_cast<std::int64_t>(new_width) * CV_ELEM_SIZE(new_type);
    if (buffer != nullptr && width == new_width && height == new_height && type == new_type && row_pitch == pitch) {
      return;
    }
    Release();
    cl_int status = CL_SUCCESS;
    cl_mem created =
        clCreateBuffer(image_detail::EnsureComputeHub().Context(), CL_MEM_READ_WRITE,
                       static_cast<std::size_t>(new_height) * static_cast<std::size_t>(pitch), nullptr, &status);
    image_detail::CheckImageOpenClStatus(status, "clCreateBuffer");
    if (created == nullptr) {
      throw std::runtime_error("OpenClImage: clCreateBuffer returned a null buffer.");
    }
    NoteOpenClCreateBuffer();
    buffer = created;
    width = new_width;
    height = new_height;
    type = new_type;
    row_pitch = pitch;
  }

  // Copies `rect` of this image into `out` (reallocated to the rectangle's size) and waits for
  // the copy. Cropping an image into itself works through a temporary.
  void Crop(OpenClImage& out, const cv::Rect& rect) const {
    if (Empty()) {
      throw std::runtime_error("OpenClImage: cannot crop an empty image.");
    }
    // Compared by what is left of the image, so that no sum can overflow.
    if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0 || rect.x >= width || rect.y >= height ||
        rect.width > width - rect.x || rect.height > height - rect.y) {
      throw std::runtime_error("OpenClImage: invalid crop rectangle.");
    }
    cl_int status = CL_SUCCESS;
    const std::size_t buffer_bytes = image_detail::BufferBytes(buffer, status);
    image_detail::CheckImageOpenClStatus(status, "clGetMemObjectInfo");
    if (!image_detail::PixelsFitBuffer(width, height, row_pitch, CV_ELEM_SIZE(type), buffer_bytes)) {
      throw std::runtime_error("OpenClImage: width, height and row pitch do not fit the buffer.");
    }
    if (&out == this) {
      OpenClImage cropped;
      Crop(cropped, rect);
      out = std::move(cropped);
      return;
    }
    out.Create(rect.width, rect.height, type);
    const std::size_t element = static_cast<std::size_t>(CV_ELEM_SIZE(type));
    const std::size_t src_origin[3] = {static_cast<std::size_t>(rect.x) * element, static_cast<std::size_t>(rect.y), 0};
    const std::size_t dst_origin[3] = {0, 0, 0};
    const std::size_t region[3] = {static_cast<std::size_t>(rect.width) * element,
                                   static_cast<std::size_t>(rect.height), 1};
    cl_command_queue queue = image_detail::EnsureComputeHub().Queue();
    image_detail::CheckImageOpenClStatus(
        clEnqueueCopyBufferRect(queue, buffer, out.buffer, src_origin, dst_origin, region,
                                static_cast<std::size_t>(row_pitch), 0, static_cast<std::size_t>(out.row_pitch), 0, 0,
                                nullptr, nullptr),
        "clEnqueueCopyBufferRect");
    image_detail::CheckImageOpenClStatus(clFinish(queue), "clFinish");
    NoteOpenClQueueFinish();
  }

  // Owned; fields are public so the editor can hand over buffers of its own.
  cl_mem buffer = nullptr;
  int width = 0;
  int height = 0;
  int type = -1;
  std::int64_t row_pitch = 0;

 private:
  void ResetFields() noexcept {
    buffer = nullptr;
    width = 0;
    height = 0;
    type = -1;
    row_pitch = 0;
  }

  void TakeFrom(OpenClImage& other) noexcept {
    buffer = other.buffer;
    width = other.width;
    height = other.height;
    type = other.type;
    row_pitch = other.row_pitch;
    other.ResetFields();
  }
};

}  // namespace orvane::opencl
