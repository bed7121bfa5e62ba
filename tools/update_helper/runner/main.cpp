// The raised side of an update, started by pkexec as root once the user has consented to the
// prompt that shows this command line:
//
//   orvane-install-update <package file name> <sha256> /S /D=<absolute directory>
//
// That is the whole command line the prompt showed, and nothing else is taken: every argument
// must be UTF-8 text free of control, bidi and format characters, which would let a prompt show
// something other than what runs, the file name must be a plain one (no white space or "/"),
// and the installer's arguments are exactly those two, in that order. Standard input must be the
// helper's copy of the package, sealed against any change, no larger than the helper takes;
// its SHA-256 must be the one given. Only then is it run, with the installer arguments, as the path
// /proc/<this process>/fd/<n> of a descriptor of it that this process keeps open until the
// installer ends, so the installer can read itself by that path whatever it does with its own
// descriptors. Its standard input is /dev/null. The exit code is the installer's, and an
// installer ended by a signal ends this process by the same signal. A refusal is one line on
// standard error and code 127, the code pkexec gives its own failures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/platform/plain_text.h"
#include "orvane/platform/process_wait.h"
#include "orvane/platform/sealed_file.h"
#include "package_check.h"

extern char** environ;

namespace {

constexpr int kRefused = 127;
constexpr const char* kUsage = "Usage: orvane-install-update <package file name> <sha256> /S /D=<absolute directory>";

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

// The installer's arguments as the helper gives them: silent, then an absolute target.
bool AreInstallerArguments(std::string_view silent, std::string_view target) {
  constexpr std::string_view kTarget = "/D=";
  return silent == "/S" && target.starts_with(kTarget) && target.size() > kTarget.size() &&
         target[kTarget.size()] == '/';
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!orvane::platform::is_plain_text(argv[i])) {
      return Refuse("An argument is not UTF-8 text free of control, bidi and format characters.");
    }
  }
  if (argc != 5 || !AreInstallerArguments(argv[3], argv[4])) {
    return Refuse(kUsage);
  }
  if (!orvane::platform::is_plain_file_name(argv[1])) {
    return Refuse("The package file name is not a plain file name.");
  }
  if (!orvane::platform::SealedFile::is_sealed(STDIN_FILENO)) {
    return Refuse("The package copy on standard input is not sealed against change.");
  }
  struct stat package {};
  if (::fstat(STDIN_FILENO, &package) != 0 ||
      static_cast<std::uint64_t>(package.st_size) > orvane::update_helper::kMaxPackageBytes) {
    return Refuse("The package copy is larger than an installer can be.");
  }
  const auto expected = orvane::update_helper::DecodeSha256(argv[2]);
  if (!expected || orvane::update_helper::Sha256OfFile(STDIN_FILENO) != expected) {
    return Refuse("The package copy does not match its SHA-256.");
  }

  // Started with SIGCHLD ignored (pkexec passes on what its caller had), the installer's exit
  // code would be lost to the kernel.
  if (!orvane::platform::restore_default_child_signal()) {
    return Refuse("The installer could not be prepared.");
  }
  // A descriptor of this process's own that nothing the installer does can close.
  const int held = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (held < 0) {
    return Refuse("The installer could not be prepared.");
  }
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held);
  std::vector<char*> installer_argv{const_cast<char*>(path.c_str()), argv[3], argv[4], nullptr};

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
