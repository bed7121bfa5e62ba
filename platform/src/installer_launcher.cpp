#include "orvane/platform/installer_launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "orvane/platform/process_wait.h"

extern char** environ;

namespace orvane::platform {
namespace {

// pkexec's codes for a dismissed consent dialog and for a refused or failed authorisation.
constexpr int kElevationDismissed = 126;
constexpr int kElevationRefused = 127;

InstallerRun spawn_and_wait(const std::vector<std::string>& command, std::chrono::milliseconds timeout) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& argument : command) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  // glibc reports a failed exec as the spawn's own error, so a start failure is known here.
  pid_t pid = 0;
  if (::posix_spawn(&pid, command.front().c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return {InstallerRun::Outcome::not_started, std::nullopt};
  }
  if (wait_for_process_exit(pid, timeout) != ProcessWait::exited) {
    return {InstallerRun::Outcome::unfinished, std::nullopt};
  }
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != pid || !WIFEXITED(status)) {
    return {InstallerRun::Outcome::finished, std::nullopt};
  }
  return {InstallerRun::Outcome::finished, WEXITSTATUS(status)};
}

std::vector<std::string> command_line(std::vector<std::string> prefix, const std::vector<std::string>& arguments) {
  prefix.insert(prefix.end(), arguments.begin(), arguments.end());
  return prefix;
}

}  // namespace

InstallerRun DirectInstallerLauncher::run(const std::filesystem::path& file, const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds timeout) {
  return spawn_and_wait(command_line({file.string()}, arguments), timeout);
}

ElevatingInstallerLauncher::ElevatingInstallerLauncher(std::filesystem::path elevator)
    : elevator_(std::move(elevator)) {}

InstallerRun ElevatingInstallerLauncher::run(const std::filesystem::path& file,
                                             const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds timeout) {
  InstallerRun run = spawn_and_wait(command_line({elevator_.string(), file.string()}, arguments), timeout);
  if (run.outcome == InstallerRun::Outcome::finished &&
      (run.exit_code == kElevationDismissed || run.exit_code == kElevationRefused)) {
    return {InstallerRun::Outcome::not_started, std::nullopt};
  }
  return run;
}

}  // namespace orvane::platform
