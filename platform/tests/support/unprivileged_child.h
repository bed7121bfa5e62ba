#pragma once

// Tests of what another process of the same user can do to a process. They run as root, which
// may reach any process, so the processes involved take an unprivileged user first.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvane::platform::test {

// The user and group the processes take: nobody's on Debian.
inline constexpr uid_t kUnprivilegedId = 65534;

// Whether this process may take another user (it runs as root).
bool CanSwitchUser();

// What a process of the same user achieved against `pid`: 0 when it succeeded, else the errno.
struct SameUserReach {
  int list_descriptors = 0;  // listing /proc/<pid>/fd
  int attach = 0;            // attaching as a debugger (PTRACE_SEIZE)
};
SameUserReach ReachOf(pid_t pid);

// A forked child that has taken kUnprivilegedId as user and group before it runs `body`, which
// talks with the test over two pipes: it reads from `from_test` and writes to `to_test`. The
// child ends when `body` returns, and is killed when the object goes.
class UnprivilegedChild {
 public:
  explicit UnprivilegedChild(const std::function<void(int from_test, int to_test)>& body);
  ~UnprivilegedChild();
  UnprivilegedChild(const UnprivilegedChild&) = delete;
  UnprivilegedChild& operator=(const UnprivilegedChild&) = delete;

  void send_line(const std::string& line) const;
  // The next line the child wrote, without its line feed; nothing after `timeout` or at its end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

// For the child's side: the next line from `fd`, without its line feed (empty at its end), and
// one line written to `fd`.
std::string ReadLineFrom(int fd);
void WriteLineTo(int fd, const std::string& line);

}  // namespace orvane::platform::test
