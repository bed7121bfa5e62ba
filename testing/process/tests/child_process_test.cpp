/*
 * Runs real /bin/sh scripts through run_process and ChildProcess and checks the output bytes, the
 * exit code or signal, the timeout and what becomes of the process group. Scripts that must still
 * be running when they are killed sleep for 30 s, far longer than the waits used here. Whether a
 * grandchild is gone is read from /proc, which ties that check to Linux.
 */
#include "orvane/testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.args = {"-c", std::move(script)};
  return options;
}

// A process that is gone or only a zombie waiting for init to reap it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces or ")", so the last ")" is the safe anchor. In
  // "42 (sh) Z 1" it is at index 6 and the state letter at 8.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ChildProcess, CollectsStdoutStderrBytesAndExitCode) {
  auto result =
      run_process("/bin/sh", shell("printf 'a\\000b\\n'; printf 'oops' >&2; exit 3"), 10s);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.term_signal);
  EXPECT_FALSE(result.timed_out);
  // The explicit length keeps the NUL; a plain literal would end after "a".
  EXPECT_EQ(result.out, std::string("a\0b\n", 4));
  EXPECT_EQ(result.err, "oops");
}

TEST(ChildProcess, PassesArgumentsEnvironmentAndWorkingDirectory) {
  // "${DROPPED-unset}" without a colon prints "unset" only for an absent variable, not for an
  // empty one.
  ProcessOptions options = shell("printf '%s|%s|%s|' \"$1\" \"$KEPT\" \"${DROPPED-unset}\"; pwd");
  // After "-c script" the shell takes the next argument as $0, so the one after it becomes $1.
  options.args.push_back("argv0");
  options.args.push_back(std::string("\xff arg", 5));
  options.inherit_env = false;
  options.env["KEPT"] = "value";
  options.env["DROPPED"] = std::nullopt;
  options.working_dir = "/tmp";
  auto result = run_process("/bin/sh", options, 10s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, std::string("\xff arg|value|unset|/tmp\n"));
}

TEST(ChildProcess, EndsByASignalIsReported) {
  auto result = run_process("/bin/sh", shell("kill -TERM $$"), 10s);
  EXPECT_FALSE(result.exit_code);
  EXPECT_EQ(result.term_signal, SIGTERM);
}

TEST(ChildProcess, TimeoutKillsTheGroup) {
  auto start = std::chrono::steady_clock::now();
  auto result = run_process("/bin/sh", shell("echo started; sleep 30"), 300ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.exit_code);
  EXPECT_EQ(result.out, "started\n");
  // Well under the script's 30 s, so waiting for sleep to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, DestructionKillsGrandchildrenOfTheGroup) {
  pid_t grandchild = 0;
  {
    ChildProcess child("/bin/sh", shell("sleep 30 & echo $!; wait"));
    // The newline shows that the whole pid has arrived before it is parsed.
    ASSERT_TRUE(child.wait_for_stdout("\n", 10s));
    grandchild = std::stoi(child.stdout_so_far());
    ASSERT_FALSE(process_ended(grandchild));
  }
  // The killed grandchild may take a moment to vanish or turn zombie, hence polling.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!process_ended(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(process_ended(grandchild));
}

TEST(ChildProcess, WaitForOutputWhileRunning) {
  ChildProcess child("/bin/sh", shell("echo ready; echo note >&2; sleep 30"));
  EXPECT_TRUE(child.wait_for_stdout("ready", 10s));
  EXPECT_TRUE(child.wait_for_stderr("note", 10s));
  EXPECT_FALSE(child.wait_for_stdout("never", 50ms));
  child.signal_group(SIGKILL);
  auto result = child.wait(10s);
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_EQ(result.out, "ready\n");
}

TEST(ChildProcess, StartFailureThrows) {
  EXPECT_THROW(ChildProcess("/nonexistent/program"), std::runtime_error);
}

}  // namespace
}  // namespace orvane::testing
