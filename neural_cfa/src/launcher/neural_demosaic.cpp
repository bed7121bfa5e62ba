/*
 * Turns a one-channel float CFA mosaic on the GPU into RGB with a Bayer or X-Trans network, either
 * for a whole image or for one square tile with mirrored edges. Both enqueue forms run inside
 * RunEnqueueSteps: they check the input, load the network through the cache, size the workspace,
 * pack the mosaic into a [1, 3, height, width] tensor, run the network into the workspace's RGB
 * buffer and share that buffer with the caller. The blocking forms wrap them in RunAndWait, which
 * lends a temporary workspace if the caller has none and then waits for the GPU. A standard
 * exception thrown by the steps comes back as the text in the result.
 */
#include "orvane/neural_cfa_launcher/neural_demosaic.h"

#include "launcher/cfa_cells.h"
#include "launcher/gpu_mat_views.h"
#include "launcher/student_tile.h"

#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>
#include <orvane/cuda/nn/cuda_check.h>
#include <orvane/neural_cfa/neural_cfa_profiler.h>

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>

namespace orvane::CUDA {
namespace {

// Counted, not synchronised with anything: relaxed is enough.
std::atomic<uint64_t> g_neural_engine_host_sync_count{0};

// `rgb` must already be allocated and large enough for the network's output: only its data pointer
// and row step are handed on, not its rows and columns.
template <typename Net>
void RunModelHwc(const Net& net, const cuda::nn::DeviceTensor& input, cv::cuda::GpuMat& rgb,
                 cuda::nn::WorkspacePool& pool, cudaStream_t stream, bool decode_output) {
  // The tensor is [1, 3, height, width], so shape[2] is the height and shape[3] the width.
  // EnsureCapacity sizes the arena with the same estimate for a batch of one, and both calls have
  // to keep agreeing.
  pool.Reserve(Net::EstimateWorkspaceBytes(static_cast<int>(input.shape[2]), static_cast<int>(input.shape[3]), 1));
  net.ForwardHwcChannelsLast(input, reinterpret_cast<float*>(rgb.data), rgb.step, pool, stream, decode_output);
}

// Runs the loaded network of `variant`; the cache's handle keeps it alive for the whole run.
void RunNetwork(const NeuralCfaModelCache& cache, NeuralCfaVariant variant, const cuda::nn::DeviceTensor& input,
                cv::cuda::GpuMat& rgb, cuda::nn::WorkspacePool& pool, cudaStream_t stream, bool decode_output) {
  // The variant must have been loaded through LoadedCache before, because the handle is
  // dereferenced straight away.
  if (variant == NeuralCfaVariant::XTrans) {
    const std::shared_ptr<const XTransNeuralCfa> net = cache.XTrans();
    RunModelHwc(*net, input, rgb, pool, stream, decode_output);
  } else {
    const std::shared_ptr<const BayerNeuralCfa> net = cache.Bayer();
    RunModelHwc(*net, input, rgb, pool, stream, decode_output);
  }
}

// Any kind other than XTrans selects the Bayer network.
NeuralCfaVariant VariantOf(const RawCfaPattern& pattern) {
  return pattern.kind == RawCfaKind::XTrans ? NeuralCfaVariant::XTrans : NeuralCfaVariant::Bayer;
}

// The cache of the call with the variant loaded (weights uploaded on the call's stream), or
// null with the cache's error in `result`.
NeuralCfaModelCache* LoadedCache(const NeuralDemosaicOptions& options, NeuralCfaVariant variant, cudaStream_t stream,
                                 NeuralDemosaicResult& result) {
  // A cache in the options takes the place of the shared instance.
  NeuralCfaModelCache* cache = options.cache != nullptr ? options.cache : &NeuralCfaModelCache::Instance();
  // Works on a copy, so the caller's options stay as they are; a stream set in load_options is
  // replaced by the stream of the call.
  NeuralCfaLoadOptions load = options.load_options;
  load.stream = stream;
  if (cache->EnsureLoaded(variant, load)) return cache;
  result.error = cache->LastError();
  return nullptr;
}

// `dst` shares `src`'s memory; a count `dst` held on other memory is dropped first, as an
// OpenCV built with CUDA does on assignment.
void ShareInto(cv::cuda::GpuMat& dst, const cv::cuda::GpuMat& src, cudaStream_t stream) {
  // Without this test, passing the workspace's own buffer as the output would release it before it
  // could be assigned.
  if (&dst == &src) return;
  cuda::ReleaseGpuMat(dst, stream);
  dst = src;
}

// A header over the top-left rows × cols of `mat`; it holds no count of its own.
cv::cuda::GpuMat TopLeft(const cv::cuda::GpuMat& mat, int rows, int cols) {
  return cv::cuda::GpuMat(rows, cols, mat.type(), mat.data, mat.step);
}

// Meant for use inside the steps, where RunEnqueueSteps catches the exception and turns its text
// into the result's error.
void Fail(const char* text) { throw std::runtime_error(text); }

// The frame of both enqueue forms: the workspace check, then `steps(workspace, result)`, which
// fill the record as they go and return false when they stopped with its error set; any
// exception becomes the record's error.
template <typename Steps>
NeuralDemosaicResult RunEnqueueSteps(NeuralDemosaicWorkspace* workspace, const char* missing_workspace, Steps&& steps) {
  NeuralDemosaicResult result;
  if (workspace == nullptr) {
    result.error = missing_workspace;
    return result;
  }
  try {
    // When the steps return false the record is left as they filled it, so the error written by
    // LoadedCache reaches the caller.
    if (steps(*workspace, result)) {
      result.ok = true;
      result.error.clear();
    }
  } catch (const std::exception& e) {
    result.ok = false;
    result.error = e.what();
  }
  return result;
}

using EnqueueForm = std::function<NeuralDemosaicResult(const NeuralDemosaicOptions&)>;

// Runs the enqueue form on the caller's workspace or a temporary one and waits for the GPU.
NeuralDemosaicResult RunAndWait(const EnqueueForm& enqueue, cv::cuda::GpuMat& rgb_out, cv::cuda::Stream* stream,
                                const NeuralDemosaicOptions& options, const char* what) {
  // Has to outlive the wait below, since the queued kernels still read and write its buffers.
  NeuralDemosaicWorkspace temporary;
  NeuralDemosaicOptions run_options = options;
  if (run_options.workspace == nullptr) run_options.workspace = &temporary;
  NeuralDemosaicResult result = enqueue(run_options);
  if (!result.ok) return result;
  const cudaStream_t raw = cuda::RawCudaStream(stream);
  try {
    // Counted before the wait, so a wait that fails is counted too, while an enqueue that failed
    // has already returned.
    g_neural_engine_host_sync_count.fetch_add(1, std::memory_order_relaxed);
    // With a stream only its own work is waited for; without one the whole device is.
    cuda::nn::CheckCuda(stream != nullptr ? cudaStreamSynchronize(raw) : cudaDeviceSynchronize(), what);
  } catch (const std::exception& e) {
    // The output is handed out only on success (and a view of the temporary workspace must
    // not outlive it).
    cuda::ReleaseGpuMat(rgb_out, raw);
    // A fresh record, so that nothing the successful enqueue filled in, such as the border, is
    // returned along with the error.
    NeuralDemosaicResult failed;
    failed.error = e.what();
    return failed;
  }
  // The whole buffer, sharing (and so keeping alive) the temporary workspace's memory.
  if (options.workspace == nullptr) ShareInto(rgb_out, temporary.rgb_buffer(), raw);
  return result;
}

}  // namespace

// Returns once the work is queued, so the pixels are ready only after the stream has run it.
// `rgb_out` shares the workspace's RGB buffer, and a later run on the same workspace writes over
// it.
NeuralDemosaicResult EnqueueDemosaicWithNeuralEngine(const cv::cuda::GpuMat& cfa, const RawCfaPattern& pattern,
                                                     cv::cuda::GpuMat& rgb_out, cv::cuda::Stream* stream,
                                                     const NeuralDemosaicOptions& options) {
  return RunEnqueueSteps(
      options.workspace,
      "EnqueueDemosaicWithNeuralEngine requires options.workspace (async buffers must outlive enqueued work)",
      [&](NeuralDemosaicWorkspace& workspace, NeuralDemosaicResult& result) {
        if (!launcher_kernels::IsNonEmptyGray(cfa)) Fail("Neural Engine requires a non-empty CV_32FC1 CFA image");
        // Checked on the caller's header: the view below records only its own rows.
        cuda::RequireGpuMatFits(cfa, "Neural Engine CFA image: width, height and step do not fit its buffer");
        // Rounded down to even before the size limits are tested: 6001 columns become 6000, and a
        // Bayer image 37 wide runs at 36, but one 35 wide becomes 34 and is refused.
        const int width = cfa.cols - cfa.cols % 2;
        const int height = cfa.rows - cfa.rows % 2;
        const NeuralCfaVariant variant = VariantOf(pattern);
        const bool xtrans = variant == NeuralCfaVariant::XTrans;
        // These limits match min_edge in PrepareNeuralEngineCfa; change them together, or prepared
        // images could be refused here.
        if (xtrans && (width < 20 || height < 20)) Fail("Neural Engine X-Trans input is smaller than student minimum");
        if (!xtrans && (width < 36 || height < 36)) Fail("Neural Engine Bayer input is smaller than student minimum");
        // An odd last row or column is dropped.
        const cv::cuda::GpuMat input_view = TopLeft(cfa, height, width);
        // The argument order differs: OutputHeight takes the height first, OutputWidth the width
        // first.
        const int out_height =
            xtrans ? XTransNeuralCfa::OutputHeight(height, width) : BayerNeuralCfa::OutputHeight(height, width);
        const int out_width =
            xtrans ? XTransNeuralCfa::OutputWidth(width, height) : BayerNeuralCfa::OutputWidth(width, height);
        if (out_height < 1 || out_width < 1) Fail("Neural Engine input produces empty RGB output");
        // The pixels lost on each side, taken from the height: if the output has 24 rows fewer
        // than the input, the border is 12.
        result.border = (height - out_height) / 2;

        const cudaStream_t raw = cuda::RawCudaStream(stream);
        // Comes before the workspace is sized and anything is packed, so a failed load leaves both
        // the workspace and `rgb_out` untouched.
        NeuralCfaModelCache* cache = LoadedCache(options, variant, raw, result);
        if (cache == nullptr) return false;
        // Three planes of height × width floats. The cast comes first so that the product is
        // formed in size_t: 30000 × 30000 × 3 is 2,700,000,000, more than a 32-bit int holds.
        workspace.EnsureCapacity(variant, height, width, static_cast<size_t>(height) * width * 3);
        // Built only after EnsureCapacity, which may replace the input buffer and so change its
        // address.
        cuda::nn::DeviceTensor input =
            cuda::nn::DeviceTensor::Contiguous(workspace.input_buffer().data(), {1, 3, height, width});
        launcher_kernels::PackCfaMosaic(input_view, input, pattern, raw);
        // decode_output is false here but true in the tile form, which matters to a caller that
        // switches between the two.
        RunNetwork(*cache, variant, input, workspace.rgb_buffer(), workspace.activation_workspace(), raw, false);
        ShareInto(rgb_out, workspace.rgb_buffer(), raw);
        return true;
      });
}

// Hands the enqueue form the adjusted options from RunAndWait, whose workspace is never null, so
// the missing-workspace error cannot arise here.
NeuralDemosaicResult DemosaicWithNeuralEngine(const cv::cuda::GpuMat& cfa, const RawCfaPattern& pattern,
                                              cv::cuda::GpuMat& rgb_out, cv::cuda::Stream* stream,
                                              const NeuralDemosaicOptions& options) {
  return RunAndWait(
      [&](const NeuralDemosaicOptions& run) {
        return EnqueueDemosaicWithNeuralEngine(cfa, pattern, rgb_out, stream, run);
      },
      rgb_out, stream, options, "DemosaicWithNeuralEngine sync");
}

namespace launcher_internal {

// `origin` is the top-left corner of the input window, border included, and may lie outside the
// image because reads are mirrored. With the X-Trans policy (border 12, period 6) an origin of -12
// is aligned and puts the first output pixel on image pixel 0.
NeuralDemosaicResult EnqueueStudentTile(const cv::cuda::GpuMat& cfa, cv::Point origin, const RawCfaPattern& pattern,
                                        cv::cuda::GpuMat& rgb_out, cv::cuda::Stream* stream,
                                        const NeuralDemosaicOptions& options, const detail::NeuralTilePolicy& policy) {
  return RunEnqueueSteps(
      options.workspace,
      "EnqueueDemosaicStudentTileWithNeuralEngine requires options.workspace (async buffers must outlive enqueued "
      "work)",
      [&](NeuralDemosaicWorkspace& workspace, NeuralDemosaicResult& result) {
        if (!launcher_kernels::IsNonEmptyGray(cfa)) Fail("Student tile Neural Engine requires non-empty CV_32FC1 CFA");
        // Refused before anything loads or is queued.
        cuda::RequireGpuMatFits(cfa, "Student tile Neural Engine CFA: width, height and step do not fit its buffer");
        // Only the heights are read, so a policy passed in has to describe square tiles, as those
        // from SquareStudentPolicy do.
        const int in = policy.input_size.height;
        const int out = policy.output_size.height;
        result.border = policy.border;
        // The remainder of a signed division: negative multiples of the period pass.
        if (origin.x % policy.cfa_period != 0 || origin.y % policy.cfa_period != 0)
          Fail("Student tile input origin is not CFA-period aligned (phase-unsafe)");
        // Refused before anything loads or is queued, like a misaligned origin.
        if (!cfa_cells::SpanFitsInt(origin.x, in) || !cfa_cells::SpanFitsInt(origin.y, in))
          Fail("Student tile input window exceeds the 32-bit coordinate range");

        // The network follows from the pattern but the geometry from the policy, so the caller
        // must pass a matching pair; StudentPolicyOf does that for the exported entry points.
        const NeuralCfaVariant variant = VariantOf(pattern);
        const cudaStream_t raw = cuda::RawCudaStream(stream);
        NeuralCfaModelCache* cache = LoadedCache(options, variant, raw, result);
        if (cache == nullptr) return false;
        // For the Bayer policy `in` is 1086, which gives 1086 × 1086 × 3 = 3,538,188 floats.
        workspace.EnsureCapacity(variant, in, in, static_cast<size_t>(in) * in * 3);
        cuda::nn::DeviceTensor input =
            cuda::nn::DeviceTensor::Contiguous(workspace.input_buffer().data(), {1, 3, in, in});
        // Null when no profiler is active. The range encloses the packing alone, and both of its
        // ends take the stream the packing runs on.
        NeuralCfaProfiler* profiler = ActiveNeuralCfaProfiler();
        if (profiler != nullptr) {
          profiler->NoteTile();
          profiler->BeginRange(NeuralCfaProfileRange::reflect_pad_pack, raw);
        }
        PackReflectPaddedCfaTile(cfa, origin, pattern, input, in, in, stream);
        if (profiler != nullptr) profiler->EndRange(NeuralCfaProfileRange::reflect_pad_pack, raw);

        cv::cuda::GpuMat& rgb = workspace.rgb_buffer();
        // TopLeft makes a header without checking bounds, so a buffer that is too small has to be
        // refused first.
        if (rgb.rows < out || rgb.cols < out) Fail("Student tile RGB buffer smaller than owned export");
        // The buffer may be larger after an earlier, bigger run; the view limits the result to out
        // × out pixels and keeps the buffer's row step.
        cv::cuda::GpuMat tile_view = TopLeft(rgb, out, out);
        RunNetwork(*cache, variant, input, tile_view, workspace.activation_workspace(), raw, true);
        // The view holds no count, so `rgb_out` is valid only while the workspace keeps this
        // buffer. For a temporary workspace RunAndWait afterwards shares the buffer itself.
        ShareInto(rgb_out, tile_view, raw);
        return true;
      });
}

NeuralDemosaicResult DemosaicStudentTile(const cv::cuda::GpuMat& cfa, cv::Point origin, const RawCfaPattern& pattern,
                                         cv::cuda::GpuMat& rgb_out, cv::cuda::Stream* stream,
                                         const NeuralDemosaicOptions& options, const detail::NeuralTilePolicy& policy) {
  return RunAndWait(
      [&](const NeuralDemosaicOptions& run) {
        return EnqueueStudentTile(cfa, origin, pattern, rgb_out, stream, run, policy);
      },
      rgb_out, stream, options, "DemosaicStudentTileWithNeuralEngine sync");
}

}  // namespace launcher_internal

namespace {
// Makes the same choice as VariantOf, so that tile geometry and network belong together.
detail::NeuralTilePolicy StudentPolicyOf(const RawCfaPattern& pattern) {
  return pattern.kind == RawCfaKind::XTrans ? detail::MakeXTransStudentTilePolicy()
                                            : detail::MakeBayerStudentTilePolicy();
}
}  // namespace

NeuralDemosaicResult EnqueueDemosaicStudentTileWithNeuralEngine(const cv::cuda::GpuMat& cfa, cv::Point origin,
                                                                const RawCfaPattern& pattern, cv::cuda::GpuMat& rgb_out,
                                                                cv::cuda::Stream* stream,
                                                                const NeuralDemosaicOptions& options) {
  return launcher_internal::EnqueueStudentTile(cfa, origin, pattern, rgb_out, stream, options,
                                               StudentPolicyOf(pattern));
}

NeuralDemosaicResult DemosaicStudentTileWithNeuralEngine(const cv::cuda::GpuMat& cfa, cv::Point origin,
                                                         const RawCfaPattern& pattern, cv::cuda::GpuMat& rgb_out,
                                                         cv::cuda::Stream* stream,
                                                         const NeuralDemosaicOptions& options) {
  return launcher_internal::DemosaicStudentTile(cfa, origin, pattern, rgb_out, stream, options,
                                                StudentPolicyOf(pattern));
}

// Gives the number of waits begun in RunAndWait since the last reset; the enqueue forms do not
// change it.
uint64_t NeuralEngineHostSyncCountForTest() { return g_neural_engine_host_sync_count.load(std::memory_order_relaxed); }
void ResetNeuralEngineHostSyncCountForTest() { g_neural_engine_host_sync_count.store(0, std::memory_order_relaxed); }

}  // namespace orvane::CUDA
