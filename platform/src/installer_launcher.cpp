#include "orvane/platform/installer_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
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

// The locale variables pkexec keeps for what it runs, and a fixed search path.
constexpr const char* kLocaleVariables[] = {"LANG",     "LANGUAGE",    "LINGUAS",     "LC_ALL",     "LC_COLLATE",
                                            "LC_CTYPE", "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME"};
constexpr const char* kElevatorSearchPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The environment the elevator is started with: the locale, so the prompt and the elevator's
// own messages are in the user's language, and the search path; nothing else. pkexec refuses
// to start at all when it is given a SHELL that is not in /etc/shells, or a variable it keeps
// whose value holds "/", "%" or "..", so no SHELL is given and such a locale value is left
// out. What polkit needs to show the prompt it finds by the process itself (its session), not
// in the environment.
std::vector<std::string> elevator_environment() {
  std::vector<std::string> variables{kElevatorSearchPath};
  for (const char* name : kLocaleVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string_view text(value);
    if (is_plain_text(text) && text.find_first_of("/%") == std::string_view::npos &&
        text.find("..") == std::string_view::npos) {
      variables.push_back(std::string(name) + "=" + value);
    }
  }
  return variables;
}

// A vector of C strings over `texts`, ended by a null pointer, as exec takes them.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) {
    pointers.push_back(const_cast<char*>(text.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `command` with the environment `envp`, `program` as its standard input (see
// kInstallerPath), its standard output on /dev/null and its standard error into a memory file,
// and waits for it.
InstallerRun spawn_and_wait(const SealedFile& program, const std::vector<std::string>& command, char* const* envp,
                            std::chrono::milliseconds timeout) {
  std::vector<char*> argv = c_strings(command);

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
                       ::posix_spawn(&pid, command.front().c_str(), &actions, nullptr, argv.data(), envp) == 0;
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
  return spawn_and_wait(program, command_line({kInstallerPath}, arguments), environ, timeout);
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
  const auto environment = elevator_environment();
  InstallerRun run = spawn_and_wait(program, command, c_strings(environment).data(), timeout);
  if (run.outcome == InstallerRun::Outcome::finished &&
      (run.exit_code == kElevationDismissed || run.exit_code == kElevationRefused)) {
    run.outcome = InstallerRun::Outcome::not_started;
    run.exit_code.reset();
  }
  return run;
}

}  // namespace orvane::platform
