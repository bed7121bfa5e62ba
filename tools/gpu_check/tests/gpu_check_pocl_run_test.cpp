// A whole check on PoCL from an install laid out in a temporary directory: every built-in
// program is built from the kernel tree beside the copied program and yields its kernels.
// Runs with ORVANE_OPENCL_DEVICE=pthread.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/gpu_check_layout.h"

namespace orvane::gpu_check::test {
namespace {

using namespace std::chrono_literals;

// The built-in programs in name order, with the kernels their sources define.
const std::vector<std::pair<std::string, int>> kPrograms = {
    {"edit_geometry_lens_calib", 2}, {"opencl_dag_ai_mask_coverage", 1}, {"opencl_dag_display_to_ap1", 1},
    {"opencl_dag_drt", 1},           {"opencl_dag_geometry_camera", 1},  {"opencl_dag_local_tone", 1},
    {"opencl_dag_mask", 2},          {"opencl_dag_primary_grade", 2},    {"opencl_geometry_utils", 2},
    {"raw_neuralcfa_conv_bayer", 1}, {"raw_neuralcfa_conv_xtrans", 1},   {"raw_neuralcfa_structural", 2},
    {"raw_processor_core", 1},       {"raw_processor_cvt_ref_space", 1}, {"raw_processor_debayer_rcd", 1},
    {"raw_processor_highlight", 1},  {"raw_processor_xtrans", 1},        {"scope_analyzer", 1}};

std::vector<std::string> Lines(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

const std::regex kDeviceLine("^OpenCL device=pthread.* driver=.+$");
const std::regex kBeginLine("^opencl\\.program\\.build\\.begin ShaderForge: program='([^']+)', .*$");
const std::regex kEndLine("^opencl\\.program\\.build\\.end program='([^']+)' error=0 ms=[0-9]+$");

TEST(GpuCheckOnPocl, BuildsEveryProgramAndCountsItsKernels) {
  GpuCheckLayout layout;
  const auto result = layout.Run({"--opencl"}, {}, 540s);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const auto lines = Lines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.front(), kDeviceLine)) << lines.front();
  // After the device line: each program's build begins and ends, then its kernel line.
  std::size_t at = 1;
  for (const auto& [name, kernels] : kPrograms) {
    ASSERT_LT(at + 2, lines.size());
    std::smatch match;
    EXPECT_TRUE(std::regex_match(lines[at], match, kBeginLine) && match[1] == name) << lines[at];
    EXPECT_TRUE(std::regex_match(lines[at + 1], match, kEndLine) && match[1] == name) << lines[at + 1];
    EXPECT_EQ(lines[at + 2], "OpenCL program=" + name + " kernels=" + std::to_string(kernels));
    at += 3;
  }
  ASSERT_EQ(at + 1, lines.size());
  EXPECT_EQ(lines[at], "gpu.kernels.ok=opencl programs=18 kernels=23");
}

TEST(GpuCheckOnPocl, ABuildFailureOfTheInstalledSourceEndsTheCheck) {
  GpuCheckLayout layout;
  const std::string lens = "edit/runtime/lens/opencl/shader/lens_calib.cl";
  layout.WriteAsset(lens, "__kernel void edit_geometry_lens_warp_rgba32f( {\n");
  auto list = layout.ListLines();
  for (auto& line : list) {
    if (line.ends_with("  " + lens)) line = layout.Entry(lens);
  }
  std::string text;
  for (const auto& line : list) text += line + "\n";
  layout.WriteList(text);

  const auto result = layout.Run({"--opencl"}, {}, 120s);
  EXPECT_EQ(result.exit_code, 1);
  // PoCL's compiler writes its own diagnostics to standard error as well.
  const std::string failure = "GPU kernel verification failed: ShaderForge: program='edit_geometry_lens_calib', ";
  const auto at = result.err.find(failure);
  ASSERT_NE(at, std::string::npos) << result.err;
  EXPECT_TRUE(at == 0 || result.err[at - 1] == '\n') << result.err;
  EXPECT_NE(result.err.find(": failed to build program (OpenCL error -11).", at), std::string::npos) << result.err;
  const auto lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_TRUE(std::regex_match(lines[0], kDeviceLine)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], kBeginLine)) << lines[1];
  EXPECT_EQ(lines[2].rfind("opencl.program.build.end program='edit_geometry_lens_calib' error=-11 ms=", 0), 0u)
      << lines[2];
}

}  // namespace
}  // namespace orvane::gpu_check::test
