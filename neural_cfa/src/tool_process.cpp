// Runs the telemetry tool as a child process: no shell, no inherited descriptors beyond the
// three standard ones, its own process group, and a hard deadline after which the whole
// group is killed, so a hung tool costs the caller at most the time-out.

#include "gpu_telemetry_tool.h"

#include "orvane/platform/file_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace orvane::neural_cfa {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxLineChars = 511;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads until the first newline, the character limit, the end of output or the deadline.
// Returns false when the deadline passed first.
bool ReadFirstLine(int fd, Clock::time_point deadline, std::string& line) {
  char buffer[256];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    for (ssize_t i = 0; i < n; ++i) {
      line.push_back(buffer[i]);
      if (buffer[i] == '\n' || line.size() >= kMaxLineChars) return true;
    }
  }
}

// Waits for the child to exit without reaping it, so its group id cannot be reused while
// the group is killed; then reaps it. Returns false when the deadline passed.
bool WaitAndReap(pid_t pid, Clock::time_point deadline) {
  bool exited = false;
  while (true) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // not our child to wait for (SIGCHLD ignored by the host)
    if (info.si_pid == pid) {
      exited = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-pid, SIGKILL);  // stragglers of the group, or the hung tool itself
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exited;
}

}  // namespace

std::optional<std::string> RunToolFirstLine(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  platform::FileDescriptor read_end(fds[0]);
  platform::FileDescriptor write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &no_signals);
  ::posix_spawnattr_setsigdefault(&attr, &default_signals);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string program = tool.string();
  argv.push_back(program.data());
  std::vector<std::string> owned_args(args);
  for (std::string& arg : owned_args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  write_end = platform::FileDescriptor();  // the child holds its own copy
  if (spawned != 0) return std::nullopt;

  std::string line;
  const bool read_in_time = ReadFirstLine(read_end.get(), deadline, line);
  read_end = platform::FileDescriptor();
  const bool exited_in_time = WaitAndReap(pid, read_in_time ? deadline : Clock::now());
  if (!read_in_time || !exited_in_time || line.empty()) return std::nullopt;
  return line;
}

}  // namespace orvane::neural_cfa
