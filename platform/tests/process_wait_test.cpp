/*
 * Spawns short-lived programs and checks what wait_for_process_exit reports for them: failed,
 * exited or timed_out. The wait does not reap, so a test that starts a child reaps it itself,
 * before or after the wait as the case needs.
 */
#include "orvane/platform/process_wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a child of this test without reaping it.
pid_t spawn(std::vector<std::string> command) {
  std::vector<char*> argv;
  // Needs the reference: argv must point into the strings of `command`, which live until the spawn
  // returns.
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(ProcessWait, NoUsableIdFails) {
  EXPECT_EQ(wait_for_process_exit(0, 10ms), ProcessWait::failed);
  EXPECT_EQ(wait_for_process_exit(-1, 10ms), ProcessWait::failed);
}

TEST(ProcessWait, AProcessThatIsGoneCountsAsExited) {
  const pid_t pid = spawn({"/bin/true"});
  // Reaping first frees the id, so the wait gets one that names no process.
  reap(pid);
  EXPECT_EQ(wait_for_process_exit(pid, 10s), ProcessWait::exited);
}

TEST(ProcessWait, AnEndedButUnreapedChildCountsAsExited) {
  const pid_t pid = spawn({"/bin/true"});
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so the later reap still finds it.
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // ended, left a zombie
  EXPECT_EQ(wait_for_process_exit(pid, 10s), ProcessWait::exited);
  reap(pid);
}

TEST(ProcessWait, ReturnsWhenTheProcessEnds) {
  const auto start = Clock::now();
  const pid_t pid = spawn({"/bin/sleep", "0.3"});
  EXPECT_EQ(wait_for_process_exit(pid, 20s), ProcessWait::exited);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 250ms);
  // Well under the 20s timeout, so a wait that merely ran out cannot pass.
  EXPECT_LT(elapsed, 10s);
  reap(pid);
}

TEST(ProcessWait, ARunningProcessTimesOut) {
  const pid_t pid = spawn({"/bin/sleep", "30"});
  const auto start = Clock::now();
  EXPECT_EQ(wait_for_process_exit(pid, 200ms), ProcessWait::timed_out);
  EXPECT_GE(Clock::now() - start, 200ms);
  ::kill(pid, SIGKILL);
  // Returns soon because of the kill; otherwise it would last the sleep's 30 seconds.
  reap(pid);
}

}  // namespace
}  // namespace orvane::platform
