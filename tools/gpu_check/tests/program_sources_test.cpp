// Every source of every registered program must lie under the build source root, with its
// relative path in the package inventory.
#include "program_sources.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::gpu_check {
namespace {

// Joined with operator/, so kRoot / "a/one.cl" is /build/opencl/kernels/a/one.cl, which the
// inventory must hold as a/one.cl.
const std::filesystem::path kRoot = "/build/opencl/kernels";

// One row of the table below. The programs and the inventory vary, while the root is the same for
// every row.
struct SourcesCase {
  const char* name;
  std::vector<RegisteredProgram> programs;
  QStringList inventory;
  std::string message;  // empty: the check passes
};

class ProgramSources : public ::testing::TestWithParam<SourcesCase> {};

// A row with a message needs a std::runtime_error carrying exactly that text. An exception of
// another type is not caught here, and GoogleTest reports it as a failure.
TEST_P(ProgramSources, AreCheckedAgainstTheInventory) {
  const auto& param = GetParam();
  if (param.message.empty()) {
    EXPECT_NO_THROW(CheckProgramSourcesAreInventoried(param.programs, kRoot, param.inventory));
    return;
  }
  try {
    CheckProgramSourcesAreInventoried(param.programs, kRoot, param.inventory);
    // Reached only when the check returned normally, which would otherwise let a row that expects
    // a refusal pass.
    FAIL() << "expected: " << param.message;
  } catch (const std::runtime_error& failure) {
    // The right side is a std::string, so the characters are compared and not the pointer from
    // what().
    EXPECT_EQ(failure.what(), param.message);
  }
}

// The first row names inc/math.h before a/one.cl, so a program's sources need not follow the order
// of this list.
const QStringList kListed = {"a/one.cl", "b/two.cl", "inc/math.h"};

// A path outside the root is reported by program name, an unlisted one by its relative path. The
// climbing row begins with the root's own text, so comparing prefixes as strings would wrongly
// accept it. The relative row is refused although a/one.cl is listed word for word. Row names
// become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramSources,
    ::testing::Values(
        SourcesCase{"all_listed",
                    {{"alpha", {kRoot / "inc/math.h", kRoot / "a/one.cl"}}, {"beta", {kRoot / "b/two.cl"}}},
                    kListed,
                    ""},
        SourcesCase{"no_programs", {}, kListed, "No OpenCL programs are registered"},
        SourcesCase{"program_without_sources",
                    {{"alpha", {kRoot / "a/one.cl"}}, {"beta", {}}},
                    kListed,
                    "OpenCL program has no sources: beta"},
        SourcesCase{"source_beside_the_root",
                    {{"alpha", {"/build/opencl/other/one.cl"}}},
                    kListed,
                    "OpenCL source is outside the source root: alpha"},
        SourcesCase{"source_climbing_out_of_the_root",
                    {{"alpha", {kRoot / "../one.cl"}}},
                    kListed,
                    "OpenCL source is outside the source root: alpha"},
        SourcesCase{
            "relative_source", {{"alpha", {"a/one.cl"}}}, kListed, "OpenCL source is outside the source root: alpha"},
        SourcesCase{"second_program_unlisted",
                    {{"alpha", {kRoot / "a/one.cl"}}, {"beta", {kRoot / "b/three.cl"}}},
                    kListed,
                    "OpenCL source is absent from the package inventory: b/three.cl"},
        SourcesCase{"listed_in_other_case",
                    {{"alpha", {kRoot / "A/one.cl"}}},
                    kListed,
                    "OpenCL source is absent from the package inventory: A/one.cl"},
        // Neither path is normalised, so a "." part stays in the relative path.
        SourcesCase{"dot_part_kept",
                    {{"alpha", {kRoot / "./a/one.cl"}}},
                    kListed,
                    "OpenCL source is absent from the package inventory: ./a/one.cl"}),
    [](const ::testing::TestParamInfo<SourcesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::gpu_check
