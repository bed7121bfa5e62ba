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

// The path by which an installer is run: its standard input, which is the sealed copy of its
// bytes. A path the kernel resolves in the started process itself, so nothing between the
// check and the start, an elevator that re-resolves the path included, can put other bytes
// there; standard input is the one descriptor such an elevator keeps open, which a script's
// interpreter needs to read the script by that path.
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
// exists, marks every descriptor but the standard three close-on-exec and runs the path as
// root, which then names the installer's own standard input. The elevator's own codes for a refused or
// failed authorisation (126 and 127) read as an installer that could not start.
class ElevatingInstallerLauncher : public InstallerLauncher {
 public:
  explicit ElevatingInstallerLauncher(std::filesystem::path elevator = "/usr/bin/pkexec");

  InstallerRun run(const SealedFile& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout) override;

 private:
  std::filesystem::path elevator_;
};

}  // namespace orvane::platform
