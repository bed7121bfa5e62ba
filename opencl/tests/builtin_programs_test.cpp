// Every built-in program builds on PoCL and yields kernels; the warm-up builds the required
// ones once. The only test that compiles all eighteen programs. Runs with
// ORVANE_OPENCL_DEVICE=pthread.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_api_counters.h"
#include "orvane/opencl/opencl_kernel_cache.h"
#include "orvane/opencl/opencl_runtime.h"
#include "orvane/opencl/shader_forge.h"
#include "support/trace_collector.h"

namespace orvane {
namespace {

// Eight names, the ones whose descriptors are expected to be marked required. The counts in the
// tests below are derived from this set's size.
const std::set<std::string> kRequired = {"raw_processor_core",          "raw_processor_debayer_rcd",
                                         "raw_processor_xtrans",        "raw_processor_highlight",
                                         "raw_processor_cvt_ref_space", "opencl_geometry_utils",
                                         "edit_geometry_lens_calib",    "scope_analyzer"};

// Collects the names from end lines that report success. A line with error=-11 or create_error=-6
// does not match and is skipped. Being a set, it hides a program built twice, so callers that care
// also check the number of trace lines.
std::set<std::string> BuiltPrograms(const std::vector<std::string>& trace) {
  std::set<std::string> built;
  const std::regex end_line("^opencl\\.program\\.build\\.end program='([^']+)' error=0 ms=[0-9]+$");
  for (const auto& line : trace) {
    std::smatch match;
    if (std::regex_match(line, match, end_line)) {
      built.insert(match[1]);
    }
  }
  return built;
}

cl_uint KernelCount(cl_program program) {
  cl_uint count = 0;
  EXPECT_EQ(clCreateKernelsInProgram(program, 0, nullptr, &count), CL_SUCCESS);
  return count;
}

cl_uint ArgumentCount(cl_kernel kernel) {
  cl_uint count = 0;
  EXPECT_EQ(clGetKernelInfo(kernel, CL_KERNEL_NUM_ARGS, sizeof(count), &count, nullptr),
            CL_SUCCESS);
  return count;
}

// The lens record as the kernels receive it: 268 bytes, every field 4 bytes at a fixed offset.
class LensRecord {
 public:
  // Fields not set here stay zero. The two scales start at 1 so that a record without further
  // settings asks for no scaling.
  LensRecord() {
    PutInt(0, 1);        // version
    PutFloat(212, 1.f);  // manual_scale
    PutFloat(216, 1.f);  // scale
  }
  // Copies raw bytes at the kernel's offset, which avoids aliasing a byte array as another type.
  // The offset must be at most 264, so that the 4 bytes end within the 268.
  void PutInt(std::size_t offset, std::int32_t value) {
    std::memcpy(bytes_.data() + offset, &value, 4);
  }
  void PutFloat(std::size_t offset, float value) { std::memcpy(bytes_.data() + offset, &value, 4); }
  const void* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return 268; }

 private:
  std::array<std::uint8_t, 268> bytes_{};
};

// Runs one lens kernel over a 4 x 2 RGBA image and returns the destination pixels.
std::vector<float> RunLensKernel(const char* kernel_name, const LensRecord& record, bool warp) {
  constexpr int kWidth = 4;
  constexpr int kHeight = 2;
  auto& hub = ComputeHub::Instance();
  std::vector<float> pixels(kWidth * kHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Every channel value is distinct, from 0.25 at index 0 to 8.0 at index 31, so a swapped
    // channel or shifted pixel shows up in the comparison.
    pixels[i] = 0.25f * static_cast<float>(i + 1);
  }
  const std::size_t bytes = pixels.size() * sizeof(float);
  cl_int status = CL_SUCCESS;
  cl_mem src = clCreateBuffer(hub.Context(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bytes,
                              pixels.data(), &status);
  EXPECT_EQ(status, CL_SUCCESS);
  cl_mem dst = clCreateBuffer(hub.Context(), CL_MEM_READ_WRITE, bytes, nullptr, &status);
  EXPECT_EQ(status, CL_SUCCESS);

  cl_kernel kernel =
      OpenClKernelCache::Instance().GetKernel("edit_geometry_lens_calib", kernel_name);
  // The pitch is passed in pixels, 4 for this image, and not in bytes.
  const cl_int pitch = kWidth;
  cl_uint arg = 0;
  EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_mem), &src), CL_SUCCESS);
  EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_int), &pitch), CL_SUCCESS);
  // Warp reads one buffer and writes another, giving five arguments. Vignetting works in place on
  // src and takes three, so the record moves from index 4 to index 2; arg++ keeps the numbering
  // right in both cases.
  if (warp) {
    EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_mem), &dst), CL_SUCCESS);
    EXPECT_EQ(clSetKernelArg(kernel, arg++, sizeof(cl_int), &pitch), CL_SUCCESS);
  }
  EXPECT_EQ(clSetKernelArg(kernel, arg++, LensRecord::size(), record.data()), CL_SUCCESS);
  const std::size_t global[2] = {kWidth, kHeight};
  EXPECT_EQ(
      clEnqueueNDRangeKernel(hub.Queue(), kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
      CL_SUCCESS);
  std::vector<float> result(pixels.size());
  // The blocking read makes result complete before the buffers are released. It picks the buffer
  // the kernel wrote: dst for warp, src for vignetting.
  EXPECT_EQ(clEnqueueReadBuffer(hub.Queue(), warp ? dst : src, CL_TRUE, 0, bytes, result.data(), 0,
                                nullptr, nullptr),
            CL_SUCCESS);
  clReleaseMemObject(src);
  clReleaseMemObject(dst);
  return result;
}

// Must run first in the process, because programs stay built in the shared store and a later run
// would trace nothing for them.
TEST(BuiltInPrograms, WarmUpBuildsTheRequiredProgramsOnce) {
  test::TraceCollector trace;
  OpenClApiCounterScope counting(true);
  const auto before = SnapshotOpenClApiCounters();
  PrepareOpenClRuntime({});
  EXPECT_EQ(ComputeHub::Instance().Capabilities().device_name.rfind("pthread", 0), 0u);
  EXPECT_EQ(BuiltPrograms(trace.Lines()), kRequired);
  // One begin and one end line per program: 8 programs give 16 lines, which rules out repeated or
  // extra builds that the set comparison could miss.
  EXPECT_EQ(trace.Count(), 2 * kRequired.size());
  EXPECT_EQ(DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters()).program_builds,
            kRequired.size());

  // Preparing again must find every required program already built, so the trace stays at 16
  // lines.
  PrepareOpenClRuntime({});
  EXPECT_TRUE(TryPrepareOpenClRuntime({}));
  EXPECT_EQ(trace.Count(), 2 * kRequired.size());
}

TEST(BuiltInPrograms, AllEighteenBuildAndYieldKernels) {
  test::TraceCollector trace;
  auto& store = ShaderForge::Instance();
  store.WarmUpAllPrograms();
  const auto names = store.RegisteredProgramNames();
  ASSERT_EQ(names.size(), 18u);
  // Relies on the previous test having built the required 8, so this warm-up traces only the other
  // 10.
  EXPECT_EQ(BuiltPrograms(trace.Lines()).size(), 18u - kRequired.size());
  for (const auto& name : names) {
    EXPECT_TRUE(store.IsProgramBuilt(name)) << name;
    EXPECT_GE(KernelCount(store.GetProgram(name)), 1u) << name;
  }
}

// Pins the argument counts that RunLensKernel fills, 3 without a destination buffer and 5 with
// one.
TEST(BuiltInPrograms, LensKernelsTakeTheirFixedArguments) {
  auto& cache = OpenClKernelCache::Instance();
  EXPECT_EQ(ArgumentCount(cache.GetKernel("edit_geometry_lens_calib",
                                          "edit_geometry_lens_vignetting_rgba32f")),
            3u);
  EXPECT_EQ(
      ArgumentCount(cache.GetKernel("edit_geometry_lens_calib", "edit_geometry_lens_warp_rgba32f")),
      5u);
}

TEST(BuiltInPrograms, LensVignettingReadsTheRecordLayout) {
  LensRecord record;
  record.PutFloat(20, 0.5f);     // norm_scale
  record.PutFloat(28, 1.0f);     // center_x
  record.PutFloat(32, 0.5f);     // center_y
  record.PutFloat(144, 0.5f);    // vignetting k1
  record.PutFloat(148, 0.25f);   // vignetting k2
  record.PutFloat(152, 0.125f);  // vignetting k3
  const auto result = RunLensKernel("edit_geometry_lens_vignetting_rgba32f", record, false);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The centre is given in scaled units, so it is subtracted after multiplying by norm_scale.
      // Pixel (2,1) gives u = 0 and v = 0, hence g = 1 and unchanged colours. Pixel (0,0) gives u
      // = -1, v = -0.5, r2 = 1.25 and g of about 2.26, so its first channel falls from 0.25 to
      // about 0.111.
      const float u = x * 0.5f - 1.0f;
      const float v = y * 0.5f - 0.5f;
      const float r2 = u * u + v * v;
      const float g = 1.0f + 0.5f * r2 + 0.25f * r2 * r2 + 0.125f * r2 * r2 * r2;
      const int i = (y * 4 + x) * 4;
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(result[i + c], 0.25f * (i + c + 1) / g, 1e-5f)
            << x << "," << y << " channel " << c;
      }
      EXPECT_FLOAT_EQ(result[i + 3], 0.25f * (i + 4));  // alpha untouched
    }
  }
}

TEST(BuiltInPrograms, LensWarpWithNothingToApplyReproducesTheSource) {
  LensRecord record;
  record.PutInt(4, 4);        // image_width
  record.PutInt(8, 2);        // image_height
  record.PutFloat(20, 0.5f);  // norm_scale
  // Must be the reciprocal of norm_scale, 1 / 0.5, so that scaling a coordinate and scaling it
  // back lands on the same pixel.
  record.PutFloat(24, 2.0f);  // inv_norm_scale
  record.PutFloat(28, 1.0f);  // center_x
  record.PutFloat(32, 0.5f);  // center_y
  const auto result = RunLensKernel("edit_geometry_lens_warp_rgba32f", record, true);
  // All correction coefficients are zero and both scales are 1, so each pixel should be sampled
  // from its own position; the tolerance allows for rounding in the coordinate arithmetic.
  for (std::size_t i = 0; i < result.size(); ++i) {
    EXPECT_NEAR(result[i], 0.25f * (i + 1), 1e-5f) << i;
  }
}

}  // namespace
}  // namespace orvane
