// orvane_cortex run as the editor runs it: its own process, its stderr report and exit code,
// and its log output beside the executable.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvane/testing/child_process.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

namespace orvane::cortex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::ProcessOptions;
using orvane::testing::ProcessResult;

// Starts orvane_cortex as a child process with chosen arguments and environment, then checks its
// exit code, both output streams and its log files. SetUp gives each test a program in a fresh
// directory, and options_for prepares every launch. Runs that stop during start-up go through run,
// which waits for the exit; tests of a serving process hold a ChildProcess and wait for its start
// line. Reports are compared byte for byte, so a change to the program's options must be repeated
// in this usage text.
const std::string kUsage =
    "usage: orvane_cortex [--host HOST] [--allow-remote-bind] [--port PORT] [--model-root PATH] "
    "[--model-id ID] [--revision REV] [--hf-endpoint URL] "
    "[--device auto|cpu|directml[:N]|coreml[:MODE]] [--no-download] [--allow-download] "
    "[--batch-cap N] [--batch-wait-ms N] [--max-message-bytes N] [--credential-ttl-ms N] "
    "[--provider-config-dir PATH] [--text-device DEVICE] [--vision-device DEVICE] "
    "[--text-idle-unload-seconds N] [--vision-idle-unload-seconds N] "
    "[--provider-max-host-connections N]";

// A valid configuration whose provider profile directory cannot be listed: start-up sets up
// logging, reads the configuration and ends before any profile is loaded, any provider is
// built or anything is bound or logged.
const std::vector<std::string> kEndsBeforeServing = {"--provider-config-dir", "/dev/null"};

// Each test runs its own link of the program in a directory of its own, so the log directory
// beside the executable belongs to that test.
class OrvaneCortexProcess : public ::testing::Test {
 protected:
  // The directory is named after the test and emptied first, so logs left by an interrupted run
  // cannot be counted as this run's.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(ORVANE_TEST_SCRATCH) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    program_ = dir_ / "orvane_cortex";
    std::error_code linked;
    // A hard link avoids copying the binary but cannot cross file systems; the error code form
    // lets that case fall through to the copy instead of throwing.
    fs::create_hard_link(ORVANE_CORTEX_BINARY, program_, linked);
    if (linked) fs::copy_file(ORVANE_CORTEX_BINARY, program_);
  }
  void TearDown() override {
    // A failed clean-up is ignored, since it says nothing about the program and SetUp clears the
    // directory again.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The child sees only the variables set here. An inherited NO_COLOR, SPDLOG_LEVEL or
  // ORVANE_CORTEX_PORT would change the output that the tests compare.
  ProcessOptions options_for(std::vector<std::string> args,
                             const std::map<std::string, std::string>& env) {
    ProcessOptions options;
    options.args = std::move(args);
    options.inherit_env = false;
    // The program runs from the test's directory, so the loader is pointed at the directory of the
    // built binary for shared libraries kept there.
    options.env["LD_LIBRARY_PATH"] = fs::path(ORVANE_CORTEX_BINARY).parent_path().string();
    for (auto& [name, value] : env) options.env[name] = value;
    options.working_dir = dir_;
    return options;
  }

  // Only for arguments that make the program end by itself; a serving process would run into the
  // 30 second limit and fail the test.
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto result = orvane::testing::run_process(program_, options_for(std::move(args), env), 30s);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  std::string log_dir() const { return (dir_ / "log").string(); }

  fs::path dir_;
  fs::path program_;
};

TEST_F(OrvaneCortexProcess, StartUpFailuresPrintOneReportAndExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stderr_text;
  };
  // Starts with a space because it follows the host name directly in the expected report.
  const std::string not_loopback =
      " is not loopback; pass --allow-remote-bind or set ORVANE_CORTEX_ALLOW_REMOTE_BIND=1 to "
      "expose the unauthenticated sidecar";
  // Some rows fix an order or a limit. A bad ORVANE_CORTEX_PORT is reported even with --help, so
  // the environment is parsed before help is answered. 65536 is one more than a 16-bit port can
  // hold. --port=8080 is taken as one unknown name and not split at the equals sign.
  const Case cases[] = {
      {{"--help"}, {}, "Error: " + kUsage + "\n"},
      {{"-h", "--port", "1"}, {}, "Error: " + kUsage + "\n"},
      {{"--bogus"}, {}, "Error: unknown argument --bogus\n" + kUsage + "\n"},
      {{"--port=8080"}, {}, "Error: unknown argument --port=8080\n" + kUsage + "\n"},
      {{"--help"},
       {{"ORVANE_CORTEX_PORT", "x"}},
       "Error: failed to parse ORVANE_CORTEX_PORT=x: invalid digit found in string\n"},
      {{"--host", "0.0.0.0"}, {}, "Error: host 0.0.0.0" + not_loopback + "\n"},
      {{"--port", "65536"},
       {},
       "Error: failed to parse --port value 65536: number too large to fit in target type\n"},
      {{"--port", "0x"},
       {},
       "Error: failed to parse --port value 0x: invalid digit found in string\n"},
      {{"--host"}, {}, "Error: missing value after --host\n"},
      {{"--text-idle-unload-seconds", "-2"},
       {},
       "Error: text-idle-unload-seconds: idle unload time must be -1, 0, or positive, got -2\n"},
      {{"--model-root", "\xff"},
       {},
       "Error: command-line argument was not valid unicode: \"\\xFF\"\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    auto result = run(test.args, test.env);
    EXPECT_EQ(result.exit_code, 1);
    // The whole stream is compared, so a second report or a stray line fails the case too.
    EXPECT_EQ(result.err, test.stderr_text);
    // Logging is set up before the configuration, and the error itself is not logged.
    EXPECT_NE(result.out.find("file logging initialized path=" + log_dir() + "\n"),
              std::string::npos);
    EXPECT_EQ(result.out.find("Error"), std::string::npos);
  }
}

TEST_F(OrvaneCortexProcess, ValidStartUpServesWithoutAReport) {
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The start line
  // still shows the requested 0.
  orvane::testing::ChildProcess child(program_, options_for({"--port", "0"}, {}));
  EXPECT_TRUE(child.wait_for_stdout("starting orvane_cortex on 127.0.0.1:0\n", 30s));
  EXPECT_EQ(child.stderr_so_far(), "");
}

TEST_F(OrvaneCortexProcess, LogsToStdoutWithoutTargetAndToTheDailyFileWithIt) {
  // Without colour codes the byte offsets checked below hold.
  auto result = run(kEndsBeforeServing, {{"NO_COLOR", "1"}});
  ASSERT_EQ(result.exit_code, 1);
  auto files = orvane::testing::file_names(dir_ / "log");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("orvane_cortex.log.20"));
  // Only the length is compared with the placeholder: 18 bytes of prefix and 10 of date.
  EXPECT_EQ(files[0].size(), std::string("orvane_cortex.log.YYYY-MM-DD").size());
  std::string date = files[0].substr(std::string("orvane_cortex.log.").size());

  // The leading space is also the last of the 34 prefix bytes, hence the minus one in the size
  // check. In the file it is the space after the target's colon.
  const std::string tail = " file logging initialized path=" + log_dir() + "\n";
  // "YYYY-MM-DDTHH:MM:SS.ffffffZ  INFO " is 34 bytes.
  ASSERT_EQ(result.out.size(), 34 + tail.size() - 1);
  // The day in the file name must be the day of the line's own UTC timestamp.
  EXPECT_TRUE(result.out.starts_with(date + "T"));
  // Date 10, T 1, time 8 and fraction 7 make 26 bytes, so the zone letter and level start at
  // offset 26.
  EXPECT_EQ(result.out.substr(26, 8), "Z  INFO ");
  EXPECT_TRUE(result.out.ends_with(tail));

  std::string file = orvane::testing::read_file(dir_ / "log" / files[0]);
  // Reusing the console's first 34 bytes demands the same timestamp to the microsecond in both
  // places; the target is the only difference.
  EXPECT_EQ(file, result.out.substr(0, 34) + "orvane_cortex::logging:" + tail);
}

TEST_F(OrvaneCortexProcess, ColoursOnTheConsoleUnlessNoColorIsSet) {
  // An empty NO_COLOR counts as not set; a value such as "yes" turns colours off.
  auto coloured = run(kEndsBeforeServing, {{"NO_COLOR", ""}});
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);
  auto plain = run(kEndsBeforeServing, {{"NO_COLOR", "yes"}});
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  // Both runs log to this directory, so this also covers the lines of the coloured run: escape
  // codes stay out of the file in either case.
  for (const auto& name : orvane::testing::file_names(dir_ / "log")) {
    EXPECT_EQ(orvane::testing::read_file(dir_ / "log" / name).find('\x1b'), std::string::npos);
  }
}

TEST_F(OrvaneCortexProcess, SpdlogLevelFiltersAndFallsBackToInfo) {
  // The probe is the one info line from orvane_cortex::logging, which a warn level hides.
  EXPECT_EQ(run(kEndsBeforeServing, {{"SPDLOG_LEVEL", "warn"}}).out, "");
  // A directive for one target sets no level for the others, so the logging target falls silent.
  EXPECT_EQ(run(kEndsBeforeServing, {{"SPDLOG_LEVEL", "orvane_cortex::server=debug"}}).out, "");
  // The directive for the target wins over the general warn level beside it.
  EXPECT_NE(run(kEndsBeforeServing, {{"SPDLOG_LEVEL", "orvane_cortex::logging=info,warn"}})
                .out.find("file logging initialized"),
            std::string::npos);
  // An unknown level word is not an error; the line appears as it does at info.
  EXPECT_NE(
      run(kEndsBeforeServing, {{"SPDLOG_LEVEL", "loud"}}).out.find("file logging initialized"),
      std::string::npos);
}

TEST_F(OrvaneCortexProcess, WithoutALogDirectoryOnlyTheConsoleRemains) {
  // A regular file takes the name, so the log directory cannot be created.
  std::ofstream(dir_ / "log") << "not a directory";
  auto result = run({"--help"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: " + kUsage + "\n");
  // The initialisation line belongs to file logging, so without it this run has nothing to print
  // on standard output.
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "log"));
}

// A directory at the day's file name is refused as any file that is not regular: said once on
// standard error, and the service serves with the console alone.
TEST_F(OrvaneCortexProcess, ADirectoryAtTheDaysLogFileIsSaidOnceAndTheServiceServes) {
  // Directories in place of the files of every day this run could see.
  auto now = std::chrono::system_clock::now();
  // Yesterday, today and tomorrow are covered because midnight may pass between planting and
  // start-up. The dates are UTC, like those in the log names.
  std::vector<fs::path> planted;
  for (auto day : {now - 24h, now, now + 24h}) {
    auto date = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(day));
    char name[64];
    std::snprintf(name, sizeof name, "orvane_cortex.log.%04d-%02u-%02u",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    planted.push_back(dir_ / "log" / name);
    fs::create_directories(planted.back());
  }
  orvane::testing::ChildProcess child(program_, options_for({"--port", "0"}, {}));
  ASSERT_TRUE(child.wait_for_stdout("starting orvane_cortex on 127.0.0.1:0\n", 30s))
      << child.stderr_so_far();
  const std::string err = child.stderr_so_far();
  const std::string said = " is a directory, not a regular file; its lines are not written to it\n";
  ASSERT_NE(err.find(said), std::string::npos) << err;
  // Equal first and last positions mean that the text occurs exactly once.
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said once: " << err;
  // The check stops before the date, since any of the planted days could be the one named.
  EXPECT_TRUE(err.starts_with("orvane_cortex: log file " + log_dir() + "/orvane_cortex.log."))
      << err;
  EXPECT_EQ(err.find("panicked"), std::string::npos) << err;
  // Nothing may be written inside the directories as a substitute for the log file.
  for (const auto& directory : planted) EXPECT_TRUE(fs::is_empty(directory)) << directory;
}

}  // namespace
}  // namespace orvane::cortex
