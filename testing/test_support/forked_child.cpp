/*
 * Runs a callback in a forked child and carries its returned text back to the parent through a
 * pipe. The access variant wraps the same call between two chmods, and a root child gives up its
 * identity before the callback runs.
 */
#include "orvane/testing/forked_child.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::testing {

std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "(child failed)";
  const pid_t child = ::fork();
  if (child < 0) return "(child failed)";
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string out = body();
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // Drains the pipe to its end before waitpid: a child with more text than the pipe holds would
  // otherwise block in write and never exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "(child failed)";
}

std::string in_child_without_access(const std::filesystem::path& locked,
                                    const std::function<std::string()>& body) {
  const bool root = ::geteuid() == 0;
  if (::chmod(locked.c_str(), root ? 0700 : 0) != 0) return "(child failed)";
  std::string out = in_child([&]() -> std::string {
    constexpr uid_t kNobody = 65534;
    // The group goes first, because after setuid the child may no longer change it.
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return "(child failed)";
    return body();
  });
  ::chmod(locked.c_str(), 0755);
  return out;
}

}  // namespace orvane::testing
