#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform/sealed_file.h"

namespace orvane::platform {

// What became of one installer run.
struct InstallerRun {
  enum class Outcome {
    not_started,  // the program could not be started, or the user refused to raise its rights
    unfinished,   // it did not end within the time given, or could not be waited on
    finished,     // it ended; `exit_code` tells how
  };
  Outcome outcome = Outcome::not_started;
  // The code the installer exited with; absent when it ended without one (killed by a signal).
  std::optional<int> exit_code;
  // The start of what was written to standard error on the way (the elevator's own messages
  // included), at most kMaxErrorOutputBytes and up to the first NUL byte. None of it reaches
  // this process's standard error.
  std::string error_output;
};

inline constexpr std::size_t kMaxErrorOutputBytes = 4096;

// Which installer is started: what a consent prompt names, and what the raised side checks
// the bytes against once more.
struct InstallerIdentity {
  std::string name;    // the package's file name
  std::string sha256;  // the SHA-256 of its bytes as 64 lower-case hexadecimal digits
};

// The path an installer runs as: its own standard input, which is the sealed copy of its bytes.
// The kernel resolves it inside the started process, so no one, not even an elevator that
// resolves the path anew, can put other bytes there between the check and the start. Standard
// input is a descriptor every elevator keeps open, and a script's interpreter, which opens the
// script again by this path after the exec, still finds it, as long as the installer keeps its
// standard input. The runner (see ElevatingInstallerLauncher) gives it a path that lasts.
inline constexpr const char* kInstallerPath = "/proc/self/fd/0";

// Starts an installer program and waits for it. The launcher decides with which rights the
// installer runs; only the installer gets them, never the caller.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;

  // Starts the program whose bytes `program` holds, with `arguments` (each passed as one whole
  // argument), and waits at most `timeout` for it to end. It runs from that very copy. Its
  // standard output goes nowhere and its standard error into the result. An installer still
  // running after that is left running.
  virtual InstallerRun run(const SealedFile& program, const InstallerIdentity& identity,
                           const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) = 0;
};

// Runs the installer as a child of this process, with this process's rights and environment,
// as kInstallerPath.
class DirectInstallerLauncher : public InstallerLauncher {
 public:
  InstallerRun run(const SealedFile& program, const InstallerIdentity& identity,
                   const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) override;
};

// Runs the installer through a program that raises its rights after asking the user's consent
// (polkit's pkexec). pkexec marks every descriptor but the standard three close-on-exec, so
// the sealed copy travels as standard input.
//
// With a `runner`, for a package whose name is a plain file name (see is_plain_file_name):
// `elevator runner <name> <sha256> arguments...`. pkexec shows the consent
// message of the action that names the runner, with this command line in it, so the prompt
// names the package and the arguments. The runner, on the raised side, checks that its
// standard input is sealed and has that digest, and runs it while it keeps it open (see the
// runner program).
//
// Without one, or for any other name: `elevator /proc/self/fd/0 arguments...`. pkexec checks that the path exists and
// executes it, where it names the installer's own standard input; its generic prompt names
// only that path.
//
// The elevator gets none of this process's environment but the locale variables (those
// pkexec accepts) and a fixed search path: pkexec refuses to start with a SHELL that is not in
// /etc/shells, or with a kept variable whose value looks like a path.
//
// The elevator's own codes for a refused or failed authorisation (126 and 127), which the
// runner uses too, read as an installer that could not start.
class ElevatingInstallerLauncher : public InstallerLauncher {
 public:
  explicit ElevatingInstallerLauncher(std::filesystem::path elevator = "/usr/bin/pkexec",
                                      std::optional<std::filesystem::path> runner = std::nullopt);

  InstallerRun run(const SealedFile& program, const InstallerIdentity& identity,
                   const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) override;

 private:
  std::filesystem::path elevator_;
  std::optional<std::filesystem::path> runner_;
};

}  // namespace orvane::platform
