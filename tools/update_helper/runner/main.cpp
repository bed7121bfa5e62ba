// The raised side of an update, started by pkexec as root once the user has consented to the
// prompt that shows this command line:
//
//   orvane-install-update <package file name> <sha256> [installer arguments...]
//
// Standard input must be the helper's copy of the package, sealed against any change; its
// SHA-256 must be the one given. Only then is it run, with the installer arguments, as the path
// /proc/<this process>/fd/<n> of a descriptor of it that this process keeps open until the
// installer ends, so the installer can read itself by that path whatever it does with its own
// descriptors. Its standard input is /dev/null. The exit code is the installer's, and an
// installer ended by a signal ends this process by the same signal. A refusal is one line on
// standard error and code 127, the code pkexec gives its own failures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "orvane/platform/sealed_file.h"
#include "package_check.h"

extern char** environ;

namespace {

constexpr int kRefused = 127;

int Refuse(const char* reason) {
  std::fprintf(stderr, "%s\n", reason);
  return kRefused;
}

// Ends this process by `signal` as the installer was, without a core file of a root process.
[[noreturn]] void EndBy(int signal) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal, SIG_DFL);
  ::kill(::getpid(), signal);
  ::_exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return Refuse("Usage: orvane-install-update <package file name> <sha256> [installer arguments...]");
  }
  if (!orvane::platform::SealedFile::is_sealed(STDIN_FILENO)) {
    return Refuse("The package copy on standard input is not sealed against change.");
  }
  const auto expected = orvane::update_helper::DecodeSha256(argv[2]);
  if (!expected || orvane::update_helper::Sha256OfFile(STDIN_FILENO) != expected) {
    return Refuse("The package copy does not match its SHA-256.");
  }

  // A descriptor of this process's own that nothing the installer does can close.
  const int held = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (held < 0) {
    return Refuse("The installer could not be prepared.");
  }
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held);
  std::vector<char*> installer_argv{const_cast<char*>(path.c_str())};
  installer_argv.insert(installer_argv.end(), argv + 3, argv + argc);
  installer_argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0 ||
      ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) {
    return Refuse("The installer could not be prepared.");
  }
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, installer_argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return Refuse("The package could not be run.");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kRefused;
  }
  if (WIFSIGNALED(status)) EndBy(WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : kRefused;
}
