#pragma once

// A GpuMat's fields are public, and a header may claim more columns, rows or a longer step than
// the memory under it holds. Before anything reads or writes a matrix on the device, its rows
// are checked against the span its header records (datastart to dataend, set when the matrix
// was made, wrapped or cut from a larger one), in arithmetic that cannot overflow. Header-only,
// so that every CUDA library (and both builds of each) carries the same check.
#include <opencv2/core/cuda.hpp>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace orvane::cuda {

enum class GpuMatFit {
  Fits,
  Empty,        // no data, or no columns or rows
  ShortStep,    // the step is below the row's bytes
  PastBuffer,   // rows reach past the recorded end, or the data lies outside its span
  PartialPixel  // rows do not start at whole pixels (only when asked for)
};

inline GpuMatFit CheckGpuMatFit(const cv::cuda::GpuMat& mat, bool whole_pixel_rows = false) {
  if (mat.data == nullptr || mat.cols <= 0 || mat.rows <= 0) {
    return GpuMatFit::Empty;
  }
  const std::size_t elem = mat.elemSize();
  std::size_t row_bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(mat.cols), elem, &row_bytes) || mat.step < row_bytes) {
    return GpuMatFit::ShortStep;
  }
  if (whole_pixel_rows && mat.step % elem != 0) {
    return GpuMatFit::PartialPixel;
  }
  const std::less<const unsigned char*> before;
  if (mat.datastart == nullptr || mat.dataend == nullptr || before(mat.data, mat.datastart) ||
      before(mat.dataend, mat.data)) {
    return GpuMatFit::PastBuffer;
  }
  const auto available = static_cast<std::size_t>(mat.dataend - mat.data);
  std::size_t span = 0;
  if (__builtin_mul_overflow(mat.step, static_cast<std::size_t>(mat.rows - 1), &span) ||
      __builtin_add_overflow(span, row_bytes, &span) || span > available) {
    return GpuMatFit::PastBuffer;
  }
  return GpuMatFit::Fits;
}

// A matrix with data whose every row lies inside its recorded span.
inline bool GpuMatFitsBuffer(const cv::cuda::GpuMat& mat) { return CheckGpuMatFit(mat) == GpuMatFit::Fits; }

// Throws std::runtime_error with `refusal` unless `mat` fits its buffer.
inline void RequireGpuMatFits(const cv::cuda::GpuMat& mat, const char* refusal) {
  if (!GpuMatFitsBuffer(mat)) {
    throw std::runtime_error(refusal);
  }
}

// True when `a` and `b` are one header, or their recorded spans overlap.
inline bool SharesMemory(const cv::cuda::GpuMat& a, const cv::cuda::GpuMat& b) {
  if (&a == &b) {
    return true;
  }
  if (a.data == nullptr || b.data == nullptr) {
    return false;
  }
  const unsigned char* a_start = a.datastart != nullptr ? a.datastart : a.data;
  const unsigned char* b_start = b.datastart != nullptr ? b.datastart : b.data;
  const unsigned char* a_end = a.dataend != nullptr ? a.dataend : a_start + 1;
  const unsigned char* b_end = b.dataend != nullptr ? b.dataend : b_start + 1;
  const std::less<const unsigned char*> before;
  return before(a_start, b_end) && before(b_start, a_end);
}

}  // namespace orvane::cuda
