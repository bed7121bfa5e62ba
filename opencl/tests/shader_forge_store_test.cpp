// The program store on PoCL with sources written by the test, in one process and in order:
// registration and lookups on an empty store, a build asked for before the hub exists, then
// builds on the initialised hub. Runs with ORVANE_OPENCL_DEVICE=pthread.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_api_counters.h"
#include "orvane/opencl/shader_forge.h"
#include "orvane/testing/error_of.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "support/trace_collector.h"

namespace orvane {
namespace {

// The smallest useful kernel, shared by the tests that need a build to succeed or a failure that
// has nothing to do with the source text.
constexpr const char* kValidSource =
    "__kernel void fill(__global int* out) { out[get_global_id(0)] = 7; }\n";

// One directory for the whole process, created on first use. It must outlive the single tests,
// since first.cl is written by the first test and only compiled by the warm-up test at the end.
const orvane::testing::TempDir& Sources() {
  static const orvane::testing::TempDir sources;
  return sources;
}

OpenClProgramDescriptor Program(std::string name, std::vector<std::filesystem::path> sources,
                                std::string options = {}) {
  return OpenClProgramDescriptor{std::move(name), std::move(sources), std::move(options), false};
}

// The handle is dropped on success, and the result is then the fixed no-error text.
std::string GetProgramError(std::string_view name) {
  return orvane::testing::ErrorOf([name] { ShaderForge::Instance().GetProgram(name); });
}

// Takes the descriptor by value and moves it into the store, so each call needs a fresh one.
std::string RegisterError(OpenClProgramDescriptor descriptor) {
  return orvane::testing::ErrorOf(
      [&descriptor] { ShaderForge::Instance().RegisterProgram(std::move(descriptor)); });
}

std::string Prefix(const std::string& name, const std::string& options_text) {
  const auto& caps = ComputeHub::Instance().Capabilities();
  return "ShaderForge: program='" + name + "', device='" + caps.device_name + "', driver='" +
         caps.driver_version + "', build_options='" + options_text + "'";
}

// A pattern is needed because the build time differs from run to run. The name goes into it
// unescaped, so it must hold no regex characters.
void ExpectEndLine(const std::string& line, const std::string& name) {
  EXPECT_TRUE(std::regex_match(
      line, std::regex("opencl\\.program\\.build\\.end program='" + name + "' error=0 ms=[0-9]+")))
      << line;
}

// Must be the first test to touch the store, which it expects to be empty. Lookups of an unknown
// name return empty values, while asking for its program throws.
TEST(ShaderForgeRegistration, ValidatesAndKeepsTheFirstDescriptor) {
  auto& store = ShaderForge::Instance();
  EXPECT_TRUE(store.RegisteredProgramNames().empty());
  EXPECT_TRUE(store.RegisteredSourcePaths("unknown").empty());
  EXPECT_EQ(store.RegisteredBuildOptions("unknown"), "");
  EXPECT_FALSE(store.IsProgramBuilt("unknown"));
  EXPECT_EQ(GetProgramError("unknown"), "ShaderForge: program is not registered: unknown");

  EXPECT_EQ(RegisterError(Program("", {"/a.cl"})), "ShaderForge: program name must not be empty.");
  EXPECT_EQ(RegisterError(Program("no_sources", {})),
            "ShaderForge: program must have at least one source path.");

  const auto first = Sources().write("first.cl", kValidSource);
  EXPECT_EQ(RegisterError(Program("zeta", {first}, "-DFIRST")), orvane::testing::kNoError);
  // The rejected duplicate differs in path and options, so the two checks after it can tell that
  // the first descriptor was not overwritten.
  EXPECT_EQ(RegisterError(Program("zeta", {"/second.cl"}, "-DSECOND")),
            "ShaderForge: duplicate program registration: zeta");
  EXPECT_EQ(store.RegisteredSourcePaths("zeta"), std::vector<std::filesystem::path>{first});
  EXPECT_EQ(store.RegisteredBuildOptions("zeta"), "-DFIRST");

  // Names are case-sensitive and sorted by character code, so Alpha comes before alpha. Both stay
  // registered and unbuilt until the warm-up test builds them.
  store.RegisterProgram(Program("Alpha", {first}));
  store.RegisterProgram(Program("alpha", {first}));
  EXPECT_EQ(store.RegisteredProgramNames(), (std::vector<std::string>{"Alpha", "alpha", "zeta"}));
}

// Works only while the hub is uninitialised, hence a plain test placed ahead of the fixture that
// initialises it. The source file is valid, so the missing context is the sole cause of the
// failure. No trace line appears, because no build begins.
TEST(ShaderForgeRegistration, ABuildBeforeTheHubExistsFailsForGood) {
  test::TraceCollector trace;
  ShaderForge::Instance().RegisterProgram(
      Program("early", {Sources().write("early.cl", kValidSource)}));
  EXPECT_EQ(GetProgramError("early"), "ShaderForge: OpenCL context is not initialized.");
  EXPECT_EQ(trace.Count(), 0u);
}

// The suite set-up runs once, before the first fixture test and after the registration tests
// above, so those still see no hub.
class ShaderForgeBuilds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ComputeHub::Instance().Initialize({}); }
};

// The hub is ready now and the source would compile, but the store keeps the first outcome of a
// program, failures included, and answers with the old error.
TEST_F(ShaderForgeBuilds, AFailureBeforeInitialisationStaysAfterIt) {
  test::TraceCollector trace;
  EXPECT_EQ(GetProgramError("early"), "ShaderForge: OpenCL context is not initialized.");
  EXPECT_FALSE(ShaderForge::Instance().IsProgramBuilt("early"));
  EXPECT_EQ(trace.Count(), 0u);
}

TEST_F(ShaderForgeBuilds, ConcurrentCallersShareOneBuild) {
  auto& store = ShaderForge::Instance();
  store.RegisterProgram(Program("concurrent", {Sources().write("concurrent.cl", kValidSource)}));
  test::TraceCollector trace;
  OpenClApiCounterScope counting(true);
  // The counter is read before and after and only the difference is checked, so builds counted
  // earlier do not matter.
  const auto builds_before = SnapshotOpenClApiCounters().program_builds;

  constexpr int kCallers = 6;
  // Sized before the threads start, so each thread writes its own slot without a lock and the
  // vector never reallocates under them.
  std::vector<cl_program> programs(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back(
        [&programs, i] { programs[i] = ShaderForge::Instance().GetProgram("concurrent"); });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  // Without this check six null handles would be equal to each other and pass the loop below.
  ASSERT_NE(programs[0], nullptr);
  for (cl_program program : programs) {
    EXPECT_EQ(program, programs[0]);
  }
  EXPECT_TRUE(store.IsProgramBuilt("concurrent"));
  EXPECT_EQ(SnapshotOpenClApiCounters().program_builds - builds_before, 1u);

  const auto lines = trace.Lines();
  // Six callers leave one begin line and one end line, so the callers that did not build trace
  // nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "opencl.program.build.begin " + Prefix("concurrent", "<none>"));
  ExpectEndLine(lines[1], "concurrent");

  // A later call returns the same handle from the store, and the trace stays at two lines.
  EXPECT_EQ(store.GetProgram("concurrent"), programs[0]);
  EXPECT_EQ(trace.Count(), 2u);
}

TEST_F(ShaderForgeBuilds, SourcesAreConcatenatedInOrderWithTheOptions) {
  const auto header = Sources().write("header.h", "int scaled(int v) { return v * SCALE; }\n");
  const auto body = Sources().write("body.cl",
                                    "__kernel void scale(__global int* data) { "
                                    "data[get_global_id(0)] = scaled(data[get_global_id(0)]); }");
  ShaderForge::Instance().RegisterProgram(
      Program("two_sources", {header, body}, "-cl-std=CL1.2 -DSCALE=3"));
  test::TraceCollector trace;
  const cl_program program = ShaderForge::Instance().GetProgram("two_sources");

  cl_int status = CL_SUCCESS;
  cl_kernel kernel = clCreateKernel(program, "scale", &status);
  ASSERT_EQ(status, CL_SUCCESS);
  // Only the kernel belongs to the test. The program handle stays with the store, which returns it
  // again to later callers, so it must not be released here.
  clReleaseKernel(kernel);
  ASSERT_EQ(trace.Count(), 2u);
  EXPECT_EQ(trace.Lines()[0],
            "opencl.program.build.begin " + Prefix("two_sources", "-cl-std=CL1.2 -DSCALE=3"));
}

TEST_F(ShaderForgeBuilds, ACompileErrorIsRememberedWithItsLog) {
  ShaderForge::Instance().RegisterProgram(Program(
      "broken", {Sources().write("broken.cl", "__kernel void broken( { this is not C }\n")}));
  test::TraceCollector trace;
  const std::string first = GetProgramError("broken");
  // The code -11 is CL_BUILD_PROGRAM_FAILURE.
  const std::string expected_start =
      Prefix("broken", "<none>") + ": failed to build program (OpenCL error -11).\n";
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with the expected part.
  EXPECT_EQ(first.rfind(expected_start, 0), 0u) << first;
  EXPECT_GT(first.size(), expected_start.size());  // the compiler's log follows
  const auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // A failed build still writes its end line, with the error code in place of 0. The comparison
  // stops before the time, which varies.
  EXPECT_EQ(lines[1].rfind("opencl.program.build.end program='broken' error=-11 ms=", 0), 0u)
      << lines[1];

  // The second request returns the same text, log included, without compiling again, as the
  // unchanged trace count shows.
  EXPECT_EQ(GetProgramError("broken"), first);
  EXPECT_EQ(trace.Count(), 2u);
  EXPECT_FALSE(ShaderForge::Instance().IsProgramBuilt("broken"));
}

TEST_F(ShaderForgeBuilds, AMissingSourceFailsBeforeAnyTraceLine) {
  const auto missing = Sources().path() / "missing.cl";
  // The first source exists, so the failure comes from the second one and shows that each path has
  // to be readable before the build starts.
  ShaderForge::Instance().RegisterProgram(
      Program("missing", {Sources().write("present.h", "\n"), missing}));
  test::TraceCollector trace;
  const std::string expected = "ShaderForge: failed to open source file: " + missing.string() +
                               " (program 'missing': No such file or directory)";
  EXPECT_EQ(GetProgramError("missing"), expected);
  Sources().write("missing.cl", kValidSource);  // too late: the failure is kept
  EXPECT_EQ(GetProgramError("missing"), expected);
  EXPECT_EQ(trace.Count(), 0u);
}

// Sources that are not plain files fail at once, naming the program and the file, and are
// never waited on.
TEST_F(ShaderForgeBuilds, SourcesThatAreNotRegularFilesFailWithoutWaiting) {
  const auto fifo = Sources().path() / "fifo.cl";
  // A plain open of a FIFO for reading blocks until a writer appears, and none ever does here, so
  // a store that waited would hang the test.
  orvane::testing::make_fifo(fifo);
  const auto folder = Sources().path() / "folder.cl";
  std::filesystem::create_directory(folder);
  const auto huge = Sources().path() / "huge.cl";
  // One byte over the limit: 64 << 20 is 67108864, so the file has 67108865 bytes. Being sparse,
  // it takes up hardly any disk space.
  orvane::testing::write_sparse_file(huge, (std::uint64_t{64} << 20) + 1);
  // The verb tells the stage at which each source is refused: the FIFO and the folder when opened,
  // the oversized file when read.
  const struct {
    const char* program;
    std::filesystem::path source;
    const char* verb;
    const char* reason;
  } cases[] = {
      {"from_fifo", fifo, "open", "not a regular file"},
      {"from_folder", folder, "open", "Is a directory"},
      {"from_huge_file", huge, "read", "file is larger than 67108864 bytes"},
  };
  test::TraceCollector trace;
  for (const auto& c : cases) {
    ShaderForge::Instance().RegisterProgram(Program(c.program, {c.source}));
    EXPECT_EQ(GetProgramError(c.program), "ShaderForge: failed to " + std::string(c.verb) +
                                              " source file: " + c.source.string() + " (program '" +
                                              c.program + "': " + c.reason + ")");
  }
  EXPECT_EQ(trace.Count(), 0u);
}

// Depends on the tests before it: Alpha and alpha were registered by the first one, and broken
// already carries its remembered compile error. The two programs added here sort before and after
// that failure.
TEST_F(ShaderForgeBuilds, WarmUpAllBuildsInNameOrderAndStopsAtTheFirstFailure) {
  auto& store = ShaderForge::Instance();
  const auto source = Sources().write("warm.cl", kValidSource);
  store.RegisterProgram(Program("aardvark", {source}));
  store.RegisterProgram(Program("zz_after_failures", {source}));
  test::TraceCollector trace;
  // Sorted: Alpha, aardvark, alpha, broken (fails) ...
  EXPECT_THROW(store.WarmUpAllPrograms(), std::runtime_error);
  std::vector<std::string> begun;
  // The range loop keeps the copy returned by Lines alive, so the match may point into each line.
  for (const auto& line : trace.Lines()) {
    std::smatch match;
    if (std::regex_search(
            line, match,
            std::regex("^opencl\\.program\\.build\\.begin ShaderForge: program='([^']+)'"))) {
      begun.push_back(match[1]);
    }
  }
  // The name broken is absent although it ended the warm-up: its stored error is thrown again
  // without a new build, so no begin line is written. The program that sorts after it is never
  // tried.
  EXPECT_EQ(begun, (std::vector<std::string>{"Alpha", "aardvark", "alpha"}));
  EXPECT_TRUE(store.IsProgramBuilt("alpha"));
  EXPECT_FALSE(store.IsProgramBuilt("zz_after_failures"));
}

}  // namespace
}  // namespace orvane
