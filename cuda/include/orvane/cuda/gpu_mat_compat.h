#pragma once

// The one place that allocates OpenCV GPU matrices and reads OpenCV streams. OpenCV may be
// built without CUDA (as on Debian): then GpuMat::create, copyTo, Stream() and Stream::Null()
// throw and GpuMat::release() does nothing, though a GpuMat can still wrap device memory.
// Matrices created here own pitched memory from cudaMallocPitch through an OpenCV allocator and
// a reference count of their own, so an OpenCV built with CUDA frees them on release as usual;
// ReleaseGpuMat frees them explicitly (after the stream that used them has finished) where
// release() would not.
#include <cuda_runtime.h>
#include <orvane/cuda/gpu_mat_fit.h>
#include <opencv2/core/cuda.hpp>

#include <stdexcept>
#include <string>

namespace orvane::cuda {

class PitchedGpuMatAllocator final : public cv::cuda::GpuMat::Allocator {
 public:
  static PitchedGpuMatAllocator* Instance() {
    static PitchedGpuMatAllocator allocator;
    return &allocator;
  }

  bool allocate(cv::cuda::GpuMat* mat, int rows, int cols, size_t elem_size) override {
    void* data = nullptr;
    size_t step = 0;
    if (cudaMallocPitch(&data, &step, elem_size * static_cast<size_t>(cols), static_cast<size_t>(rows)) != cudaSuccess)
      return false;
    mat->data = static_cast<uchar*>(data);
    mat->step = step;
    mat->refcount = new int(1);
    return true;
  }

  void free(cv::cuda::GpuMat* mat) override {
    // A failing free while a matrix is dropped cannot be reported to anyone.
    (void)cudaFree(mat->datastart);
    delete mat->refcount;
    mat->refcount = nullptr;
  }
};

// Drops `mat` as GpuMat::release() does with CUDA: the last holder of counted memory frees it
// through the matrix's allocator, here only after `stream` has finished the work queued on it.
inline void ReleaseGpuMat(cv::cuda::GpuMat& mat, cudaStream_t stream) {
  if (mat.refcount != nullptr && --*mat.refcount == 0) {
    (void)cudaStreamSynchronize(stream);
    mat.allocator->free(&mat);
  }
  mat.refcount = nullptr;  // the assignment below must not touch the count again
  mat = cv::cuda::GpuMat();
}

// Makes `mat` a rows × cols matrix of `type`, reusing it when it already is one whose rows fit
// its buffer (a header whose rows or step were enlarged past its memory is replaced, never
// written through); a new matrix's memory comes from cudaMallocPitch; an empty size leaves `mat`
// empty. Throws `what`, ": " and the CUDA error text on failure.
inline void CreateGpuMat(cv::cuda::GpuMat& mat, int rows, int cols, int type, cudaStream_t stream, const char* what) {
  if (!mat.empty() && mat.rows == rows && mat.cols == cols && mat.type() == type && GpuMatFitsBuffer(mat)) return;
  ReleaseGpuMat(mat, stream);
  if (rows <= 0 || cols <= 0) return;  // an empty size is an empty matrix, with nothing to allocate
  void* data = nullptr;
  size_t step = 0;
  const size_t row_bytes = CV_ELEM_SIZE(type) * static_cast<size_t>(cols);
  const cudaError_t err = cudaMallocPitch(&data, &step, row_bytes, static_cast<size_t>(rows));
  if (err != cudaSuccess) throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(err));
  // Wrapping the memory builds the header (flags, continuity, data end) the way OpenCV does.
  mat = cv::cuda::GpuMat(rows, cols, type, data, step);
  mat.allocator = PitchedGpuMatAllocator::Instance();
  mat.refcount = new int(1);
}

// The raw CUDA stream of an OpenCV stream; null for no stream (the legacy default stream).
inline cudaStream_t RawCudaStream(cv::cuda::Stream* stream) {
  return stream == nullptr ? nullptr : static_cast<cudaStream_t>(stream->cudaPtr());
}

}  // namespace orvane::cuda
