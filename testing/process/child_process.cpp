/*
 * Starts a program in its own process group and gathers its two output streams on a background
 * thread while the caller waits or watches for text. The constructor spawns the child and starts
 * the reader, which appends to buffers under a mutex and signals a condition variable after each
 * change. Waiting first observes the child's end without reaping it, then kills the group, reaps
 * the child and finally lets the reader drain the pipes. That order matters because the process id
 * must stay reserved until the group has been signalled.
 */
#include "orvane/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long the collected output may still trickle in after the group was killed; only a
// process that left the group could keep the pipes open that long.
constexpr std::chrono::milliseconds kOutputGrace{2000};

// The error number is a parameter because posix_spawn returns its error instead of setting errno,
// while pipe2 sets errno.
std::runtime_error system_failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// The overrides are applied after the inherited variables, so they win. Removing a name that is
// not set does nothing.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  if (options.inherit_env) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      // Splitting at the first '=' keeps any further ones in the value: "A=b=c" gives A the value
      // "b=c".
      auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      merged[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  result.reserve(merged.size());
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// The result borrows the strings' buffers and ends with the null that exec requires. The vector
// passed in must outlive it and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the original descriptors out of spawned programs. Otherwise another
    // child started meanwhile could hold a write end and delay the end of the stream. The copies
    // made by dup2 do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw system_failure("pipe2", errno);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    // -1 marks a closed end, so closing twice, as the destructor may do, never touches a
    // descriptor number that has since been reused.
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

}  // namespace

// The mutex guards out, err and streams_closed, which the reader thread shares with callers;
// stop_reading is atomic so that it can be set without the lock. The remaining fields are used
// without locking, so waiting on, signalling and destroying one child need a single thread or
// outside coordination.
struct ChildProcess::State {
  pid_t pid = -1;
  Pipe out_pipe;
  Pipe err_pipe;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool streams_closed = false;

  std::atomic<bool> stop_reading{false};
  std::thread reader;
  bool reaped = false;
  std::optional<ProcessResult> result;

  void read_streams() {
    pollfd fds[2] = {{out_pipe.read_end, POLLIN, 0}, {err_pipe.read_end, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0 && !stop_reading.load()) {
      // The 50 ms limit lets the loop notice stop_reading even when no output arrives.
      int ready = ::poll(fds, 2, 50);
      if (ready < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, including a hang-up, since the remaining bytes and then the
        // end of the stream are found by reading.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          std::lock_guard lock(mutex);
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
          changed.notify_all();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // poll skips negative descriptors, so the finished stream drops out while the other
          // continues.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    std::lock_guard lock(mutex);
    // Set however the loop ended, so threads waiting for text wake up instead of sitting out their
    // timeout.
    streams_closed = true;
    changed.notify_all();
  }

  // Kills what is left of the group, reaps the child and returns its wait status.
  std::optional<int> kill_group_and_reap() {
    ::kill(-pid, SIGKILL);
    int status = 0;
    int rc;
    while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Set even if waitpid failed, so the group is not signalled again later.
    reaped = true;
    if (rc != pid) return std::nullopt;
    return status;
  }

  void finish_reading() {
    {
      // The lock is confined to this block: the reader needs the mutex to finish, so joining while
      // holding it would deadlock.
      std::unique_lock lock(mutex);
      changed.wait_for(lock, kOutputGrace, [&] { return streams_closed; });
    }
    stop_reading = true;
    if (reader.joinable()) reader.join();
  }

  bool wait_for_text(const std::string& stream, std::string_view text,
                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // The wait also ends when the streams close, so the text is searched once more to tell a match
    // from a stream that ended without it.
    return changed.wait_for(lock, timeout, [&] {
      return stream.find(text) != std::string::npos || streams_closed;
    }) && stream.find(text) != std::string::npos;
  }
};

ChildProcess::ChildProcess(const std::filesystem::path& program, const ProcessOptions& options)
    : state_(std::make_unique<State>()) {
  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = child_environment(options);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, state_->out_pipe.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, state_->err_pipe.write_end, 2);
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid, which the later group kills depend
  // on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  // Ignored signals and the signal mask survive exec, so both are reset; otherwise the child's
  // reaction to signals would depend on the test process.
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Thrown only after the spawn objects are destroyed. The destructor does not run for a failed
  // constructor, but the state does go away and closes the pipes, and no reader exists yet.
  if (rc != 0) throw system_failure("cannot start " + program.string(), rc);

  state_->pid = pid;
  // While the parent holds a write end, the reader never sees the end of the stream, even after
  // the child has gone.
  state_->out_pipe.close_write();
  state_->err_pipe.close_write();
  // The thread keeps a plain pointer to the state, so it has to be joined before the state is
  // destroyed, as the destructor does.
  state_->reader = std::thread([state = state_.get()] { state->read_streams(); });
}

// Without an earlier wait the group is killed here and output still in the pipes may be dropped,
// as no grace period is given.
ChildProcess::~ChildProcess() {
  if (!state_->reaped) state_->kill_group_and_reap();
  state_->stop_reading = true;
  if (state_->reader.joinable()) state_->reader.join();
}

pid_t ChildProcess::pid() const { return state_->pid; }

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (state_->result) return *state_->result;
  ProcessResult result;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Zeroed because WNOHANG also returns 0 while the child is running; si_pid then stays 0 and
    // tells the two cases apart.
    siginfo_t info{};
    // WNOWAIT keeps the child a zombie, so its id cannot be reused before the group is killed.
    int rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid != 0) break;
    if (rc != 0 && errno != EINTR) break;
    // Tested after the child's state, so a program that has already ended is not reported as timed
    // out even with a timeout of zero.
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto status = state_->kill_group_and_reap();
  // After a timeout the status would normally show our own SIGKILL, so neither exit_code nor
  // term_signal is filled in.
  if (status && !result.timed_out) {
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) result.term_signal = WTERMSIG(*status);
  }
  state_->finish_reading();
  {
    std::lock_guard lock(state_->mutex);
    result.out = state_->out;
    result.err = state_->err;
  }
  state_->result = result;
  return result;
}

bool ChildProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  return state_->wait_for_text(state_->out, text, timeout);
}

bool ChildProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  return state_->wait_for_text(state_->err, text, timeout);
}

std::string ChildProcess::stdout_so_far() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string ChildProcess::stderr_so_far() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

// Does nothing once the child is reaped, because the id may by then belong to an unrelated group.
void ChildProcess::signal_group(int signal) {
  if (!state_->reaped) ::kill(-state_->pid, signal);
}

ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options,
                          std::chrono::milliseconds timeout) {
  ChildProcess child(program, options);
  return child.wait(timeout);
}

}  // namespace orvane::testing
