#pragma once

// A GpuMat's fields are public, and a header may claim more columns, rows or a longer step than
// the memory under it holds. Before anything is launched over a matrix, its rows are checked
// against the span its header records (data to dataend, set when the matrix was made or
// wrapped), in arithmetic that cannot overflow.
#include <opencv2/core/cuda.hpp>

namespace orvane::lens_detail {

enum class GpuMatFit {
  Fits,
  Empty,        // no data, or no columns or rows
  ShortStep,    // the step is below the row's bytes
  PastBuffer,   // rows reach past the recorded end, or the data lies outside its span
  PartialPixel  // rows do not start at whole pixels (only when asked for)
};

GpuMatFit CheckGpuMatFit(const cv::cuda::GpuMat& mat, bool whole_pixel_rows);

// True when `a` and `b` are one header, or their recorded spans overlap.
bool SharesMemory(const cv::cuda::GpuMat& a, const cv::cuda::GpuMat& b);

}  // namespace orvane::lens_detail
