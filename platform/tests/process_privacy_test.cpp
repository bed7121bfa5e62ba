#include "orvane/platform/process_privacy.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <chrono>
#include <string>

#include "support/unprivileged_child.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

std::string Describe(const test::SameUserReach& reach) {
  return "list=" + std::to_string(reach.list_descriptors) + " attach=" + std::to_string(reach.attach);
}

// A process of the same unprivileged user, the target's own parent even, lists the target's
// descriptors and attaches to it as a debugger: it can unless the target made itself private.
TEST(ProcessPrivacy, ClosesTheProcessToOtherProcessesOfItsUser) {
  if (!test::CanSwitchUser()) {
    GTEST_SKIP() << "needs root to run the processes as another, unprivileged user";
  }
  struct Case {
    bool made_private;
    std::string reach;
  };
  for (const Case& expected : {Case{false, "list=0 attach=0"},
                               Case{true, "list=" + std::to_string(EACCES) + " attach=" + std::to_string(EPERM)}}) {
    test::UnprivilegedChild prober([&](int, int to_test) {
      int ready[2];
      if (::pipe(ready) != 0) return;
      const pid_t target = ::fork();
      if (target == 0) {
        if (expected.made_private && !make_process_private()) ::_exit(1);
        test::WriteLineTo(ready[1], "ready");
        ::pause();
        ::_exit(0);
      }
      test::ReadLineFrom(ready[0]);
      const auto reach = test::ReachOf(target);
      ::kill(target, SIGKILL);
      ::waitpid(target, nullptr, 0);
      test::WriteLineTo(to_test, Describe(reach));
    });
    EXPECT_EQ(prober.read_line(10s), expected.reach) << (expected.made_private ? "private" : "not private");
  }
}

// The programs it starts are inspectable again: privacy is not passed on.
TEST(ProcessPrivacy, IsNotPassedOnToStartedPrograms) {
  if (!test::CanSwitchUser()) {
    GTEST_SKIP() << "needs root to run the processes as another, unprivileged user";
  }
  test::UnprivilegedChild prober([](int, int to_test) {
    const pid_t target = ::fork();
    if (target == 0) {
      make_process_private();
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec the target is still private: wait for it to have become sleep.
    const std::string comm = "/proc/" + std::to_string(target) + "/comm";
    const auto name = [&comm] {
      const int fd = ::open(comm.c_str(), O_RDONLY | O_CLOEXEC);
      const std::string line = fd < 0 ? "" : test::ReadLineFrom(fd);
      if (fd >= 0) ::close(fd);
      return line;
    };
    for (int tries = 0; tries < 500 && name() != "sleep"; ++tries) {
      ::usleep(10000);
    }
    const auto reach = test::ReachOf(target);
    ::kill(target, SIGKILL);
    ::waitpid(target, nullptr, 0);
    test::WriteLineTo(to_test, Describe(reach));
  });
  EXPECT_EQ(prober.read_line(10s), "list=0 attach=0");
}

// Runs `check` in a child process (started under a tracer when `traced`) and returns its
// exit code.
int InChild(const std::function<int()>& check, bool traced = false) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (traced && (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0)) ::_exit(100);
    ::_exit(check());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessPrivacy, ATracerAttachedBeforeIsSeen) {
  EXPECT_EQ(InChild([] { return is_traced() ? 1 : 0; }), 0);
  EXPECT_EQ(InChild([] { return make_process_private() && is_traced() ? 1 : 0; }, true), 1);
}

// Each closed standard descriptor is /dev/null afterwards, so the next file opened does not
// land on one of them; open ones are left as they are.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
  const int code = InChild([] {
    const auto out_before = std::filesystem::read_symlink("/proc/self/fd/1");
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);
    if (!open_closed_standard_descriptors()) return 1;
    for (const int fd : {STDIN_FILENO, STDERR_FILENO}) {
      if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)) != "/dev/null") return 2;
    }
    const int next = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (next <= STDERR_FILENO) return 3;
    return std::filesystem::read_symlink("/proc/self/fd/1") == out_before ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace orvane::platform
