/*
 * Builds the helper's command line from an UpdateFixture and starts programs in process states
 * that an ordinary launch does not give. Arguments supplies working values that a test can replace
 * or drop one by one. RunBare forks, prepares the child between fork and exec, then polls it until
 * it exits, is ended by a signal or runs out of time.
 */
#include "support/helper_runs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace orvane::update_helper::test {

// The child is reaped before its id is returned, so not even a zombie is left under that id.
std::string EndedPid() {
  char true_path[] = "/bin/true";
  char* argv[] = {true_path, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, true_path, nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start /bin/true");
  }
  ::waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

// The digest is computed during this call, so the package must be written first. A name in
// `changes` that is not among the five options is ignored.
std::vector<std::string> Arguments(const UpdateFixture& fixture, const Changes& changes) {
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"--wait-pid", EndedPid()},
      {"--package", fixture.package().toStdString()},
      {"--sha256", fixture.PackageSha256()},
      {"--install-path", fixture.install().toStdString()},
      {"--app-executable", fixture.editor().toStdString()}};
  std::vector<std::string> arguments;
  for (const auto& [name, value] : defaults) {
    // Three outcomes: a name not in `changes` keeps its default, a value replaces it, and an empty
    // optional drops the name together with its value. Dropping --sha256 thus leaves eight strings
    // instead of ten.
    const auto change = changes.find(name);
    if (change == changes.end()) {
      arguments.insert(arguments.end(), {name, value});
    } else if (change->second) {
      arguments.insert(arguments.end(), {name, *change->second});
    }
  }
  return arguments;
}

orvane::testing::ProcessOptions Sleeping(const std::string& seconds) {
  orvane::testing::ProcessOptions options;
  options.args = {seconds};
  return options;
}

void ExpectQuietExit(const orvane::testing::ProcessResult& result, int code) {
  EXPECT_EQ(result.exit_code, code);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

std::optional<int> RunBare(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& env, BareStart how,
                           std::chrono::milliseconds timeout) {
  std::vector<std::string> argument_bytes = {program};
  argument_bytes.insert(argument_bytes.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_bytes;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    // Inherited variables that `env` sets again are left out, so no name appears twice in the new
    // environment.
    if (!env.contains(variable.substr(0, variable.find('=')))) env_bytes.push_back(variable);
  }
  for (const auto& [name, value] : env) env_bytes.push_back(name + "=" + value);
  // The pointers lead into the strings above, so they are taken only once those vectors are
  // complete; a later push_back could move the strings. Building it all before the fork also
  // spares the child any allocation.
  std::vector<char*> argv;
  for (auto& argument : argument_bytes) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : env_bytes) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A child that cannot be traced exits with 120, and one whose exec fails with 121. Both reach
    // the caller as ordinary exit codes.
    if (how == BareStart::traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
    if (how == BareStart::closed_standard_descriptors) {
      for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::close(fd);
    }
    // An ignored signal stays ignored across exec, which is how the program comes to inherit this
    // state.
    if (how == BareStart::child_signal_ignored) ::signal(SIGCHLD, SIG_IGN);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
  if (pid < 0) throw std::runtime_error("cannot fork");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG keeps the loop in charge of the deadline. Stops of a traced child are reported here
    // even without WUNTRACED.
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid && WIFSTOPPED(status)) {
      // The stop at the exec is the tracer's own; any other signal goes on to the program.
      const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
      continue;
    }
    if (reaped == pid) return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
    // The killed child is still waited for, so that no zombie outlives the call.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Line(const char* message) { return std::string(message) + "\n"; }

}  // namespace orvane::update_helper::test
