#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <string>

#include "orvane/platform/installer_launcher.h"

namespace orvane::update_helper {

// How long a started installer may run, the consent prompt included. Generous: past it the
// installer is reported as not completed and left to finish on its own.
inline constexpr std::chrono::milliseconds kInstallerTimeout = std::chrono::hours(1);

// The code an installer's exit code stands in for when it cannot be read: installation failed.
inline constexpr int kInstallFailureCode = 1603;

// The paths are the bytes the helper was given, each checked to be plain text (see
// PathOptionNotPlainText), so they decode to what they say.
struct InstallRequest {
  std::string package;                           // the error file goes beside it
  const platform::SealedFile& verified_package;  // the private copy that was verified: the one that runs
  QByteArray verified_sha256;                    // the 32 bytes it was verified against
  std::string install_path;
  std::string app_executable;
};

// The installer's arguments: silent, then the target directory, made absolute, cleaned and with
// native separators, as one unquoted argument (spaces included).
QStringList InstallerArguments(const QString& install_path);

// Starts the application detached, without arguments, with this process's own rights and
// working directory, and /dev/null as its standard output and error; whether it started.
bool RelaunchApplication(const QString& app_executable);

// Runs the verified package's installer and waits for it at most `timeout`, then starts the
// application again whatever the installer's result. Returns the exit code of the run: 0 when
// the installer succeeded and the application started, else 1 with the error file written.
// What the elevator or installer wrote to standard error becomes the message's reason.
int RunInstaller(const InstallRequest& request, platform::InstallerLauncher& launcher,
                 std::chrono::milliseconds timeout = kInstallerTimeout);

}  // namespace orvane::update_helper
