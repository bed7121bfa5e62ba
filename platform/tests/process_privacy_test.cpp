#include "orvane/platform/process_privacy.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace orvane::platform
