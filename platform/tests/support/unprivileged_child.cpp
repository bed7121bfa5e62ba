/*
 * Runs a function in a forked child that has given up root, and lets the test and the child
 * exchange lines over two pipes. The constructor sets up pipes, fork and change of user in that
 * order; the destructor closes the test's ends, then kills and reaps the child.
 */
#include "support/unprivileged_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvane::platform::test {

bool CanSwitchUser() { return ::geteuid() == 0; }

SameUserReach ReachOf(pid_t pid) {
  SameUserReach reach;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fds.c_str())) {
    ::closedir(dir);
  } else {
    reach.list_descriptors = errno;
  }
  // A successful attach ends with the tracer, or when the target is killed.
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
    reach.attach = errno;
  }
  return reach;
}

// Reads byte by byte, so nothing after the line feed is taken from the pipe and the next call
// finds it there.
std::string ReadLineFrom(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void WriteLineTo(int fd, const std::string& line) {
  const std::string bytes = line + "\n";
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    // The other side has gone: nothing to tell it.
  }
}

UnprivilegedChild::UnprivilegedChild(const std::function<void(int from_test, int to_test)>& body) {
  int down[2];
  int up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create the pipes");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // The user goes last: once it is changed, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) {
      ::_exit(90);
    }
    // A change of user leaves a process undumpable; one started as that user is not.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    body(down[0], up[1]);
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  // With the child's ends closed here, a read in the test sees the end of the pipe once the child
  // is gone.
  to_child_ = down[1];
  from_child_ = up[0];
  if (pid_ < 0) {
    throw std::runtime_error("cannot fork");
  }
}

UnprivilegedChild::~UnprivilegedChild() {
  ::close(to_child_);
  ::close(from_child_);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void UnprivilegedChild::send_line(const std::string& line) const { WriteLineTo(to_child_, line); }

// One read may bring several lines or part of one, so `pending_` keeps the rest between calls.
// With "a\nb" pending, this returns "a" and leaves "b".
std::optional<std::string> UnprivilegedChild::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Worked out anew in each round, so bytes that trickle in cannot stretch the timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{from_child_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[256];
    const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
    if (got <= 0) {
      return std::nullopt;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace orvane::platform::test
