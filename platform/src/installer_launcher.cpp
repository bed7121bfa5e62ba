#include "orvane/platform/installer_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "error_output_file.h"
#include "orvane/platform/plain_text.h"
#include "orvane/platform/process_wait.h"

extern char** environ;

namespace orvane::platform {
namespace {

// pkexec's codes for a dismissed consent dialog and for a refused or failed authorisation.
constexpr int kElevationDismissed = 126;
constexpr int kElevationRefused = 127;

// Starts `command` with `program` as its standard input (see kInstallerPath), its standard
// output on /dev/null and its standard error into a memory file, and waits for it.
InstallerRun spawn_and_wait(const SealedFile& program, const std::vector<std::string>& command,
                            std::chrono::milliseconds timeout) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& argument : command) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  const ErrorOutputFile errors(kMaxErrorOutputBytes);
  if (!errors.ok()) {
    return {InstallerRun::Outcome::not_started, std::nullopt, {}};
  }
  // glibc reports a failed exec as the spawn's own error, so a start failure is known here.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    return {InstallerRun::Outcome::not_started, std::nullopt, {}};
  }
  pid_t pid = 0;
  const bool started = ::posix_spawn_file_actions_adddup2(&actions, program.descriptor(), STDIN_FILENO) == 0 &&
                       ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                       ::posix_spawn_file_actions_adddup2(&actions, errors.descriptor(), STDERR_FILENO) == 0 &&
                       ::posix_spawn(&pid, command.front().c_str(), &actions, nullptr, argv.data(), environ) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  if (!started) {
    return {InstallerRun::Outcome::not_started, std::nullopt, {}};
  }
  if (wait_for_process_exit(pid, timeout) != ProcessWait::exited) {
    // What it wrote so far; it may go on writing there once no one reads any more.
    return {InstallerRun::Outcome::unfinished, std::nullopt, errors.text()};
  }
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  InstallerRun run{InstallerRun::Outcome::finished, std::nullopt, errors.text()};
  if (reaped == pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  return run;
}

std::vector<std::string> command_line(std::vector<std::string> prefix, const std::vector<std::string>& arguments) {
  prefix.insert(prefix.end(), arguments.begin(), arguments.end());
  return prefix;
}

}  // namespace

InstallerRun DirectInstallerLauncher::run(const SealedFile& program, const InstallerIdentity& /*identity*/,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds timeout) {
  return spawn_and_wait(program, command_line({kInstallerPath}, arguments), timeout);
}

ElevatingInstallerLauncher::ElevatingInstallerLauncher(std::filesystem::path elevator,
                                                       std::optional<std::filesystem::path> runner)
    : elevator_(std::move(elevator)), runner_(std::move(runner)) {}

InstallerRun ElevatingInstallerLauncher::run(const SealedFile& program, const InstallerIdentity& identity,
                                             const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds timeout) {
  // The runner refuses a name that is not plain, and a prompt would show it as it is.
  const bool through_runner = runner_ && is_plain_file_name(identity.name);
  const auto command =
      through_runner ? command_line({elevator_.string(), runner_->string(), identity.name, identity.sha256}, arguments)
                     : command_line({elevator_.string(), kInstallerPath}, arguments);
  InstallerRun run = spawn_and_wait(program, command, timeout);
  if (run.outcome == InstallerRun::Outcome::finished &&
      (run.exit_code == kElevationDismissed || run.exit_code == kElevationRefused)) {
    run.outcome = InstallerRun::Outcome::not_started;
    run.exit_code.reset();
  }
  return run;
}

}  // namespace orvane::platform
