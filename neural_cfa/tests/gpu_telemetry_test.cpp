// Telemetry from the driver's tool: its line is read field by field, and a fake tool on a
// controlled path shows that it runs without a shell with the exact query, and that a
// missing, silent or hung tool gives the unknown record within the time-out.

#include "gpu_telemetry_tool.h"

#include "orvane/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::neural_cfa {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using std::chrono::milliseconds;

// Compares field by field so that a failure names the value that differs.
void ExpectTelemetry(const NeuralCfaGpuTelemetry& t, const NeuralCfaGpuTelemetry& want) {
  EXPECT_EQ(t.temperature_c, want.temperature_c);
  EXPECT_DOUBLE_EQ(t.power_w, want.power_w);
  EXPECT_EQ(t.sm_clock_mhz, want.sm_clock_mhz);
  EXPECT_EQ(t.mem_clock_mhz, want.mem_clock_mhz);
  EXPECT_EQ(t.pstate, want.pstate);
  EXPECT_EQ(t.available, want.available);
}

// The default-constructed record defines "unknown", so a changed default changes what these tests
// demand.
void ExpectUnknown(const NeuralCfaGpuTelemetry& t) { ExpectTelemetry(t, NeuralCfaGpuTelemetry{}); }

TEST(TelemetryLine, CommaAndSpaceSeparatedValues) {
  ExpectTelemetry(ParseNvidiaSmiLine("45, 30.12, 1800, 7000, P2\n"), {45, 30.12, 1800, 7000, "P2", true});
}

// The state alone is enough to make the record available, and it must come out without the
// carriage return. With an empty state as well, nothing was read and the record stays unknown.
TEST(TelemetryLine, NotAvailableFieldsAreUnknown) {
  ExpectUnknown(ParseNvidiaSmiLine("[N/A], [N/A], [N/A], [N/A], \n"));
  const auto only_state = ParseNvidiaSmiLine("[N/A], [N/A], [N/A], [N/A], P8\r\n");
  EXPECT_EQ(only_state.pstate, "P8");
  EXPECT_TRUE(only_state.available);
}

// Blanks around a number are skipped and a unit after it is ignored, so "12.5W" reads as 12.5.
// Text without a number gives −1, and a line that ends early leaves the remaining fields at their
// defaults instead of failing as a whole.
TEST(TelemetryLine, UnreadableAndMissingFields) {
  ExpectTelemetry(ParseNvidiaSmiLine(" \t33 ,12.5W,abc"), {33, 12.5, -1, -1, "", true});
  ExpectUnknown(ParseNvidiaSmiLine(""));
}

// The directory is that of the mapped libcuda.so file, whatever version suffix it carries. Other
// libraries and entries without a path, such as [heap], must not match, and no match gives an
// empty path.
TEST(TelemetryTool, DriverDirectoryComesFromTheMappedLibrary) {
  const std::string maps =
      "7f00-7f10 r--p 00000000 08:01 1 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f20-7f30 r-xp 00000000 08:01 2 /usr/lib/wsl/lib/libcuda.so.1.1\n"
      "7f40-7f50 rw-p 00000000 00:00 0 [heap]\n";
  EXPECT_EQ(DriverDirectoryFromMaps(maps), fs::path("/usr/lib/wsl/lib"));
  EXPECT_EQ(DriverDirectoryFromMaps("7f00-7f10 r--p 0 08:01 1 /lib/libc.so.6\n"), fs::path());
}

class FakeTool : public ::testing::Test {
 protected:
  // An executable script at an absolute path in the test's own directory.
  fs::path Script(const std::string& name, const std::string& body) {
    // The file is written without relying on its mode; the chmod that follows is what lets it be
    // executed directly.
    const fs::path path = dir_.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_.path() / name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  TempDir dir_;
};

// The script ends each argument with a bar, so the comparison shows the argument boundaries as
// well as the text: exactly two arguments. It prints two records, as a machine with two GPUs
// would, and just the first may be used.
TEST_F(FakeTool, RunsWithTheExactQueryAndReadsTheFirstLine) {
  const fs::path args = dir_.path() / "args.txt";
  const fs::path tool = Script("nvidia-smi", "for a in \"$@\"; do printf '%s|' \"$a\"; done > '" + args.string() +
                                                 "'\nprintf '61, 250.5, 2100, 10501, P0\\n55, 1, 1, 1, P8\\n'\n");
  const auto t = QueryGpuTelemetryWith(tool, milliseconds(5000));
  EXPECT_EQ(Read("args.txt"),
            "--query-gpu=temperature.gpu,power.draw,clocks.sm,clocks.mem,pstate|--format=csv,noheader,nounits|");
  ExpectTelemetry(t, {61, 250.5, 2100, 10501, "P0", true});
}

// A shell would split this argument at the semicolon and run the substitution. Passed directly it
// stays one argument, and the script's own quoting prints it back unchanged. The returned line
// keeps its newline.
TEST_F(FakeTool, ArgumentsReachTheToolAsTheyAre) {
  const fs::path out = dir_.path() / "seen.txt";
  const fs::path tool = Script("echo-args", "printf '%s\\n' \"$1\" > '" + out.string() + "'\necho done\n");
  EXPECT_EQ(RunToolFirstLine(tool, {"; touch pwned $(id)"}, milliseconds(5000)), std::optional<std::string>("done\n"));
  EXPECT_EQ(Read("seen.txt"), "; touch pwned $(id)\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
}

// The exec makes sleep take over the shell's process, so the recorded pid is the one that hangs. A
// killed child that nobody waited for would still have a /proc entry, so its absence shows that
// the tool was both killed and reaped. The 5 second bound leaves room for a slow machine but is
// far below the 30 second sleep.
TEST_F(FakeTool, HungToolIsKilledAtTheTimeOut) {
  const fs::path tool = Script("hung", "echo $$ > '" + (dir_.path() / "pid").string() + "'\nexec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  ExpectUnknown(QueryGpuTelemetryWith(tool, milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const pid_t pid = std::stoi(Read("pid"));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the hung tool was left running";
}

// The line is complete and well formed, but the tool never exits, so its output is dropped.
// Returning as soon as a line arrives would break this.
TEST_F(FakeTool, ToolThatPrintsThenHangsGivesNothing) {
  const fs::path tool = Script("half", "echo '45, 30, 1800, 7000, P2'\nexec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  ExpectUnknown(QueryGpuTelemetryWith(tool, milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The background sleep inherits the tool's output pipe and keeps it open after the tool exits.
// Waiting for end of file would thus run into the time-out and lose the reading; getting 40 shows
// that the tool's own exit ends the wait.
TEST_F(FakeTool, BackgroundChildrenDoNotHoldTheCallerAndAreKilled) {
  const fs::path tool = Script(
      "forks", "sleep 30 &\necho $! > '" + (dir_.path() / "child").string() + "'\necho '40, 20, 1000, 5000, P5'\n");
  const auto t = QueryGpuTelemetryWith(tool, milliseconds(5000));
  EXPECT_EQ(t.temperature_c, 40);
  const std::string child = "/proc/" + std::to_string(std::stoi(Read("child"))) + "/stat";
  // Killed with the group: gone, or a zombie waiting for its new parent, once the signal lands.
  std::string state = "gone";
  // The signal takes effect asynchronously, so the state is polled for about one second at most.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat(child);
    std::string pid, name;
    // The stat line begins with pid, name in parentheses and state. "(sleep)" has no blank, so
    // three plain reads suffice. The process may vanish between open and read, hence a failed read
    // counts as gone.
    if (!(stat >> pid >> name >> state)) state = "gone";
    if (state == "gone" || state == "Z") break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(state == "gone" || state == "Z") << state;
}

// The last file holds a line that would parse, so an unknown record proves that it was not run.
TEST_F(FakeTool, SilentMissingAndUnstartableToolsGiveTheUnknownRecord) {
  ExpectUnknown(QueryGpuTelemetryWith(Script("silent", "exit 0\n"), milliseconds(5000)));
  ExpectUnknown(QueryGpuTelemetryWith(dir_.path() / "absent", milliseconds(5000)));
  ExpectUnknown(QueryGpuTelemetryWith(fs::path(), milliseconds(5000)));
  ExpectUnknown(
      QueryGpuTelemetryWith(dir_.write("not-executable", "#!/bin/sh\necho 1,2,3,4,P0\n"), milliseconds(5000)));
}

// Each earlier candidate fails for one reason: a relative path, no such file, no execute
// permission, and a directory, whose execute bits mean search and must not count.
TEST_F(FakeTool, LookupTakesTheFirstExecutableAbsoluteCandidate) {
  const fs::path plain = dir_.write("plain/nvidia-smi", "data");
  const fs::path tool = Script("bin/nvidia-smi", "exit 0\n");
  fs::create_directories(dir_.path() / "dir/nvidia-smi");
  EXPECT_EQ(FirstExecutable({"nvidia-smi", dir_.path() / "absent", plain, dir_.path() / "dir/nvidia-smi", tool}), tool);
  EXPECT_EQ(FirstExecutable({"relative/nvidia-smi"}), fs::path());
  EXPECT_EQ(FixedNvidiaSmiLocations().front(), fs::path("/usr/bin/nvidia-smi"));
}

TEST(TelemetryQuery, ThisMachineAnswersWithoutHanging) {
  // No GPU driver here: the tool is absent and the record is unknown; where one exists the
  // query still returns within its time-out.
  const auto start = std::chrono::steady_clock::now();
  const auto t = QueryNeuralCfaGpuTelemetry();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTelemetryTimeout + std::chrono::seconds(1));
  // Nothing is asserted about the values when a tool is found, since a driver may still report
  // none.
  if (NvidiaSmiPath().empty()) ExpectUnknown(t);
}

}  // namespace
}  // namespace orvane::neural_cfa
