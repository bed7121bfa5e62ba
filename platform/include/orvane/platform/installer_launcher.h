#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Starts an installer program and waits for it. The launcher decides with which rights the
// installer runs; only the installer gets them, never the caller.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;

  // Starts `file` with `arguments` (each passed as one whole argument) and waits at most
  // `timeout` for it to end. An installer still running after that is left running.
  virtual InstallerRun run(const std::filesystem::path& file, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds timeout) = 0;
};

// Runs the installer as a child of this process, with this process's rights.
class DirectInstallerLauncher : public InstallerLauncher {
 public:
  InstallerRun run(const std::filesystem::path& file, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout) override;
};

// Runs the installer through a program that raises its rights after asking the user's consent
// (polkit's pkexec): `elevator file arguments...`. The elevator's own codes for a refused or
// failed authorisation (126 and 127) read as an installer that could not start.
class ElevatingInstallerLauncher : public InstallerLauncher {
 public:
  explicit ElevatingInstallerLauncher(std::filesystem::path elevator = "/usr/bin/pkexec");

  InstallerRun run(const std::filesystem::path& file, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout) override;

 private:
  std::filesystem::path elevator_;
};

}  // namespace orvane::platform
