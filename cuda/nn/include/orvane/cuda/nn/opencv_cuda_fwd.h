#pragma once

// The OpenCV GPU types that the public headers name only by pointer or reference.
namespace cv::cuda {
class GpuMat;
class Stream;
}  // namespace cv::cuda
