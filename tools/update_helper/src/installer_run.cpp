#include "installer_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <filesystem>
#include <string>
#include <vector>

#include "install_error.h"
#include "install_messages.h"

namespace orvane::update_helper {
namespace {

std::string NativeBytes(const QString& text) { return QFile::encodeName(text).toStdString(); }

// An installer that ran past its time has no result yet: it counts as failed.
int InstallerExitCode(const platform::InstallerRun& run) {
  return run.outcome == platform::InstallerRun::Outcome::finished ? run.exit_code.value_or(kInstallFailureCode)
                                                                  : kInstallFailureCode;
}

}  // namespace

QStringList InstallerArguments(const QString& install_path) {
  const QString target = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(install_path).absoluteFilePath()));
  return {"/S", "/D=" + target};
}

bool RelaunchApplication(const QString& app_executable) {
  // Whatever started the helper may still read its standard output and error (a pipe it
  // waits on to end): the editor, which lives on, holds neither.
  QProcess editor;
  editor.setProgram(app_executable);
  editor.setStandardOutputFile(QProcess::nullDevice());
  editor.setStandardErrorFile(QProcess::nullDevice());
  return editor.startDetached();
}

int RunInstaller(const InstallRequest& request, platform::InstallerLauncher& launcher,
                 std::chrono::milliseconds timeout) {
  std::vector<std::string> arguments;
  for (const QString& argument : InstallerArguments(QString::fromStdString(request.install_path))) {
    arguments.push_back(NativeBytes(argument));
  }
  const platform::InstallerIdentity identity{std::filesystem::path(request.package).filename().string(),
                                             request.verified_sha256.toHex().toStdString()};
  const auto run = launcher.run(request.verified_package, identity, arguments, timeout);
  const QString app_executable = QString::fromStdString(request.app_executable);
  // The application comes back whatever became of the installer, so the user is not left
  // without it; it runs with this process's rights, never with the installer's.
  if (run.outcome == platform::InstallerRun::Outcome::not_started) {
    RelaunchApplication(app_executable);
    return WriteInstallError(request.package, WithReason(messages::kInstallerCouldNotStart, run.error_output));
  }
  if (InstallerExitCode(run) != 0) {
    RelaunchApplication(app_executable);
    return WriteInstallError(request.package, WithReason(messages::kInstallerDidNotComplete, run.error_output));
  }
  if (!RelaunchApplication(app_executable)) {
    return WriteInstallError(request.package, messages::kApplicationCouldNotStart);
  }
  return 0;
}

}  // namespace orvane::update_helper
