/*
 * Brings a raw CFA image into the form the networks take, and RGB back out of the gamma encoding.
 * PrepareNeuralEngineCfa finds an aligned window, copies it into a matrix of its own and encodes
 * that in place, so the source is only read. Encoding and decoding share one signed-power step
 * that differs only in its exponent.
 */
#include "orvane/neural_cfa_launcher/neural_engine_prep.h"

#include "orvane/neural_cfa_launcher/cfa_alignment.h"

#include "launcher/gpu_mat_views.h"

#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>
#include <orvane/cuda/nn/cuda_check.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace orvane {
namespace launcher_kernels {

void LaunchPowSigned(cv::cuda::GpuMat& mat, float exponent, cv::cuda::Stream* stream) {
  if (mat.data == nullptr) return;
  const int type = mat.type();
  if (type != CV_32FC1 && type != CV_32FC3)
    throw std::runtime_error("Neural Engine gamma: only CV_32FC1/CV_32FC3 are supported");
  cuda::RequireGpuMatFits(mat, "Neural Engine gamma: width, height and step do not fit its buffer");
  // The FloatView argument selects the overload from launcher_kernels.h, not this function again.
  // The view's columns count pixels even for three channels, hence the separate channel count.
  const cudaError_t err =
      LaunchPowSigned(FloatView(mat), type == CV_32FC3 ? 3 : 1, exponent, cuda::RawCudaStream(stream));
  if (err != cudaSuccess)
    throw std::runtime_error(std::string("Neural Engine gamma kernel: ") + cudaGetErrorString(err));
}

void PackCfaMosaic(const cv::cuda::GpuMat& cfa, cuda::nn::DeviceTensor& out, const RawCfaPattern& pattern,
                   cudaStream_t stream) {
  cuda::nn::CheckCuda(LaunchPackCfaMosaic(FloatView(cfa), out.data, pattern, stream), "PackCfaMosaicKernel launch");
}

}  // namespace launcher_kernels

namespace {
// 1/2.2 as the float quotient (one unit in the last place below the float nearest 1/2.2).
constexpr float kEncodeExponent = 1.0f / 2.2f;
// Reverses the encoding up to rounding: 0.25 encodes to about 0.533, and 0.533 to the power 2.2 is
// about 0.25 again.
constexpr float kDecodeExponent = 2.2f;
}  // namespace

void GammaEncodeGpuMat(cv::cuda::GpuMat& mat, cv::cuda::Stream* stream) {
  launcher_kernels::LaunchPowSigned(mat, kEncodeExponent, stream);
}

void GammaDecodeGpuMat(cv::cuda::GpuMat& mat, cv::cuda::Stream* stream) {
  launcher_kernels::LaunchPowSigned(mat, kDecodeExponent, stream);
}

void FinishNeuralEngineRgb(cv::cuda::GpuMat& mat, cv::cuda::Stream* stream) { GammaDecodeGpuMat(mat, stream); }

NeuralEngineCfaPrep PrepareNeuralEngineCfa(const cv::cuda::GpuMat& cfa, const RawCfaPattern& pattern,
                                           cv::cuda::GpuMat& out, cv::cuda::Stream* stream) {
  NeuralEngineCfaPrep prep;
  if (!launcher_kernels::IsNonEmptyGray(cfa)) {
    prep.error = "Neural Engine preprocess requires a non-empty CV_32FC1 CFA image";
    return prep;
  }
  if (!cuda::GpuMatFitsBuffer(cfa)) {
    prep.error = "Neural Engine preprocess CFA image: width, height and step do not fit its buffer";
    return prep;
  }
  // The same minimum edges as in EnqueueDemosaicWithNeuralEngine.
  const int min_edge = pattern.kind == RawCfaKind::XTrans ? 20 : 36;
  // On failure the reason is written straight into prep.error, so the record can be returned as it
  // is.
  const std::optional<NeuralAlignedGeometry> geometry =
      ComputeNeuralAlignedGeometry(pattern, cfa.cols, cfa.rows, min_edge, &prep.error);
  if (!geometry) return prep;
  try {
    prep.dy = geometry->dy;
    prep.dx = geometry->dx;
    const cudaStream_t raw = cuda::RawCudaStream(stream);
    cuda::CreateGpuMat(out, geometry->height, geometry->width, CV_32FC1, raw, "Neural Engine preprocess allocation");
    // The row pointer counts bytes, so the column offset is scaled by the size of a float: dx = 3
    // moves it by 12 bytes.
    const unsigned char* first = cfa.ptr(geometry->dy) + sizeof(float) * static_cast<size_t>(geometry->dx);
    const size_t row_bytes = sizeof(float) * static_cast<size_t>(geometry->width);
    const size_t rows = static_cast<size_t>(geometry->height);
    // Both steps differ per row, so the copy is pitched. With a stream it is only queued, and the
    // gamma kernel queued later on that stream runs after it.
    const cudaError_t err =
        stream == nullptr
            ? cudaMemcpy2D(out.data, out.step, first, cfa.step, row_bytes, rows, cudaMemcpyDeviceToDevice)
            : cudaMemcpy2DAsync(out.data, out.step, first, cfa.step, row_bytes, rows, cudaMemcpyDeviceToDevice, raw);
    cuda::nn::CheckCuda(err, "Neural Engine preprocess copy");
    // The window was chosen to line up with the training pattern, so later steps must use this
    // pattern with `out`, not the caller's.
    prep.pattern = NeuralCfaTrainingPattern(pattern.kind);
    prep.width = geometry->width;
    prep.height = geometry->height;
    GammaEncodeGpuMat(out, stream);
    prep.ok = true;
    prep.error.clear();
  } catch (const std::exception& e) {
    prep.ok = false;
    prep.error = e.what();
  }
  return prep;
}

}  // namespace orvane
