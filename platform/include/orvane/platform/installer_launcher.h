#pragma once

#include <chrono>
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
};

// The path an installer runs as: its own standard input, which is the sealed copy of its bytes.
// The kernel resolves it inside the started process, so no one, not even an elevator that
// resolves the path anew, can put other bytes there between the check and the start. Standard
// input is a descriptor every elevator keeps open, and a script's interpreter, which opens the
// script again by this path after the exec, still finds it.
inline constexpr const char* kInstallerPath = "/proc/self/fd/0";

// Starts an installer program and waits for it. The launcher decides with which rights the
// installer runs; only the installer gets them, never the caller.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;

  // Starts the program whose bytes `program` holds, with `arguments` (each passed as one whole
  // argument), and waits at most `timeout` for it to end. It runs from that very copy, as
  // kInstallerPath. An installer still running after that is left running.
  virtual InstallerRun run(const SealedFile& program, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds timeout) = 0;
};

// Runs the installer as a child of this process, with this process's rights.
class DirectInstallerLauncher : public InstallerLauncher {
 public:
  InstallerRun run(const SealedFile& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout) override;
};

// Runs the installer through a program that raises its rights after asking the user's consent
// (polkit's pkexec): `elevator /proc/self/fd/0 arguments...`. pkexec checks that the path
// exists, marks every descriptor but the standard three close-on-exec and executes the path as
// root, where it names the installer's own standard input. The elevator's own codes for a
// refused or failed authorisation (126 and 127) read as an installer that could not start.
class ElevatingInstallerLauncher : public InstallerLauncher {
 public:
  explicit ElevatingInstallerLauncher(std::filesystem::path elevator = "/usr/bin/pkexec");

  InstallerRun run(const SealedFile& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout) override;

 private:
  std::filesystem::path elevator_;
};

}  // namespace orvane::platform
