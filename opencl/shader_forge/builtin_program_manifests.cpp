// The editor's OpenCL back end: eighteen programs in five manifests. Sources are listed
// relative to the build source root, headers first where a program needs them.
#include <initializer_list>

#include "orvane/opencl/opencl_program_registry.h"
#include "orvane/opencl/opencl_source_paths.h"
#include "retryable_once.h"

namespace orvane {
namespace {

// The two neural CFA convolution rows don't use this constant: they spell the same flag out in
// front of their own defines. A change of language version has to be made there as well.
constexpr const char* kCl12 = "-cl-std=CL1.2";

// Both folder prefixes end in a slash because `Raw` and `Dag` join by plain string concatenation:
// `Raw("to_linear_ref.cl")` gives
// "decoders/processor/operators/gpu/opencl_shader/to_linear_ref.cl".
constexpr const char* kRawShaders = "decoders/processor/operators/gpu/opencl_shader/";
constexpr const char* kDagShaders = "edit/runtime/opencl/shader/";
constexpr const char* kColorMath = "include/color/color_encoding_math.h";

// A row owns nothing: `sources` refers to a temporary array that lives only until the `Manifest`
// call it was written in has finished. Rows must therefore be consumed inside that call and never
// stored.
struct ProgramRow {
  const char* name;
  std::initializer_list<std::string> sources;
  const char* build_options;
  bool required;
};

// Turns the rows into descriptors that own their strings and paths, so the result outlives the row
// tables. Program order and source order are kept; the latter matters because the texts reach the
// compiler in that order.
OpenClProgramManifest Manifest(const char* name, std::initializer_list<ProgramRow> rows) {
  const auto root = detail::OpenClBuildSourceRoot();
  OpenClProgramManifest manifest{name, {}};
  for (const auto& row : rows) {
    OpenClProgramDescriptor descriptor{row.name, {}, row.build_options, row.required};
    for (const auto& source : row.sources) {
      // Sources must be relative: joining an absolute path to `root` would discard the root.
      descriptor.sources.push_back(root / source);
    }
    manifest.programs.push_back(std::move(descriptor));
  }
  return manifest;
}

std::string Raw(const char* file) { return std::string(kRawShaders) + file; }
std::string Dag(const char* file) { return std::string(kDagShaders) + file; }

// Two programs list raw_utils_opencl.cl, and each compiles its own copy of it. It comes first so
// that the file after it can use what it declares. Every row is marked required, so the warm-up
// builds them all.
OpenClProgramManifest RawProcessorManifest() {
  return Manifest(
      "raw_processor",
      {{"raw_processor_core", {Raw("raw_utils_opencl.cl"), Raw("to_linear_ref.cl")}, kCl12, true},
       {"raw_processor_debayer_rcd",
        {Raw("raw_utils_opencl.cl"), Raw("debayer_rcd.cl")},
        kCl12,
        true},
       {"raw_processor_xtrans", {Raw("xtrans_interpolate.cl")}, kCl12, true},
       {"raw_processor_highlight", {Raw("highlight_reconstruct.cl")}, kCl12, true},
       {"raw_processor_cvt_ref_space", {Raw("cvt_ref_space.cl")}, kCl12, true}});
}

OpenClProgramManifest GeometryManifest() {
  return Manifest(
      "opencl_geometry",
      {{"opencl_geometry_utils", {"opencl/opencl_shader/geometry_utils.cl"}, kCl12, true},
       {"edit_geometry_lens_calib",
        {"edit/runtime/lens/opencl/shader/lens_calib.cl"},
        kCl12,
        true}});
}

OpenClProgramManifest ScopeManifest() {
  return Manifest(
      "scope_analyzer",
      {{"scope_analyzer", {"edit/scope/opencl_shader/scope_analyzer.cl"}, kCl12, true}});
}

// One source file is built under two names because the defines fix the tensor size at compile
// time. In both rows the logical count is four times the block count, 6 * 4 = 24 and 8 * 4 = 32,
// so the numbers have to change together. None is required, so the warm-up of required programs
// passes them by and the first request builds them.
OpenClProgramManifest NeuralCfaManifest() {
  return Manifest(
      "raw_neuralcfa",
      {{"raw_neuralcfa_conv_bayer",
        {Raw("neuralcfa_conv.cl")},
        "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=6 -DOUT_CHANNEL_BLOCKS=6 -DIN_LOGICAL_CHANNELS=24 "
        "-DOUT_LOGICAL_CHANNELS=24",
        false},
       {"raw_neuralcfa_conv_xtrans",
        {Raw("neuralcfa_conv.cl")},
        "-cl-std=CL1.2 -DIN_CHANNEL_BLOCKS=8 -DOUT_CHANNEL_BLOCKS=8 -DIN_LOGICAL_CHANNELS=32 "
        "-DOUT_LOGICAL_CHANNELS=32",
        false},
       {"raw_neuralcfa_structural", {Raw("neuralcfa_structural.cl")}, kCl12, false}});
}

// A file must follow those whose functions it calls. For opencl_dag_display_to_ap1, the colour
// math supplies `srgb_decode3` and `color_mat3_mul`, aces2_reference_math.h uses the latter to
// define `aces_ap0_to_ap1`, and display_to_ap1_math.h calls both matrix helpers, so it comes after
// them.
OpenClProgramManifest GpuDagManifest() {
  return Manifest(
      "gpu_dag",
      {{"opencl_dag_geometry_camera",
        {kColorMath, "include/edit/runtime/dng_profile_gpu_math.h",
         "include/edit/runtime/aces_reference_gamut_compression.h", Dag("geometry_camera.cl")},
        kCl12,
        false},
       {"opencl_dag_primary_grade",
        {kColorMath, Dag("oklab.cl"), Dag("primary_grade.cl"), "opencl/opencl_shader/prng.cl",
         Dag("primary_grade_neighbor.cl")},
        kCl12,
        false},
       {"opencl_dag_local_tone", {kColorMath, Dag("local_tone.cl")}, kCl12, false},
       {"opencl_dag_mask", {kColorMath, Dag("oklab.cl"), Dag("mask.cl")}, kCl12, false},
       {"opencl_dag_ai_mask_coverage", {Dag("ai_mask_coverage.cl")}, kCl12, false},
       {"opencl_dag_display_to_ap1",
        {kColorMath, "include/edit/runtime/raster_linearize_math.h",
         "include/edit/runtime/aces2_reference_math.h",
         "include/edit/runtime/display_to_ap1_math.h", Dag("display_to_ap1.cl")},
        kCl12,
        false},
       {"opencl_dag_drt",
        {kColorMath, "include/edit/runtime/aces_reference_gamut_compression.h",
         Dag("drt_params.cl"), Dag("common.cl"), Dag("cst.cl"), Dag("drt.cl")},
        kCl12,
        false}});
}

// The manifest is built inside the guarded call, so later calls skip that work too, and a throw
// while building it counts as a failed attempt just as a throw from the registry does.
void RegisterOnce(detail::RetryableOnce& once, OpenClProgramManifest (*build)()) {
  once.Run([build] { OpenClBackendProgramRegistry::Instance().RegisterManifest(build()); });
}

}  // namespace

// The flag belongs to this function, not to its callers, so a direct call and one through
// `RegisterOpenClBackendPrograms` share it. Without that the second would throw for a duplicate
// manifest name. The next four functions work the same way.
void RegisterOpenClRawProcessorPrograms() {
  static detail::RetryableOnce once;
  RegisterOnce(once, RawProcessorManifest);
}

void RegisterOpenClGeometryPrograms() {
  static detail::RetryableOnce once;
  RegisterOnce(once, GeometryManifest);
}

void RegisterOpenClScopePrograms() {
  static detail::RetryableOnce once;
  RegisterOnce(once, ScopeManifest);
}

void RegisterOpenClNeuralCfaPrograms() {
  static detail::RetryableOnce once;
  RegisterOnce(once, NeuralCfaManifest);
}

void RegisterOpenClGpuDagPrograms() {
  static detail::RetryableOnce once;
  RegisterOnce(once, GpuDagManifest);
}

void RegisterOpenClBackendPrograms() {
  static detail::RetryableOnce once;
  // If the fourth call throws, this block runs again next time, and the first three calls then do
  // nothing because their own flags are already set.
  once.Run([] {
    RegisterOpenClRawProcessorPrograms();
    RegisterOpenClGeometryPrograms();
    RegisterOpenClScopePrograms();
    RegisterOpenClNeuralCfaPrograms();
    RegisterOpenClGpuDagPrograms();
  });
  // Kept outside the once block so that manifests registered by other code after the first call
  // still reach the program store.
  OpenClBackendProgramRegistry::Instance().RegisterAllPrograms();
}

}  // namespace orvane
