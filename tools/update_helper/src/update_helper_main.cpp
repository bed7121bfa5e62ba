#include "update_helper_main.h"

#include <QCoreApplication>

#include <filesystem>
#include <string>
#include <vector>

#include "application_wait.h"
#include "install_error.h"
#include "install_messages.h"
#include "installer_run.h"
#include "orvane/platform/process_privacy.h"
#include "orvane/platform/process_wait.h"
#include "package_digest.h"
#include "private_package_copy.h"
#include "update_options.h"

namespace orvane::update_helper {

int UpdateHelperMain(int argc, char** argv, platform::InstallerLauncher& launcher) {
  // Started with a standard descriptor closed, the helper would open a file of its own there
  // (the installer's error output) and then lose it to what it hands its children.
  const bool standard_descriptors = platform::open_closed_standard_descriptors();
  // For the whole wait no other process of this user may attach to the helper and point the
  // verified descriptor elsewhere, or reach the copy through /proc. One that attached before
  // this stays attached, so the helper does not go on under a tracer.
  const bool made_private = platform::make_process_private();
  const bool traced = platform::is_traced();
  // Started with SIGCHLD ignored, the helper would lose the installer's exit code to the
  // kernel and report a finished installation as failed.
  const bool child_signal = platform::restore_default_child_signal();
  // The arguments as the bytes they are: decoded, a byte that is not UTF-8 would become U+FFFD
  // and the path another one.
  const UpdateOptions options = ReadUpdateOptions(std::vector<std::string>(argv, argv + argc));
  QCoreApplication app(argc, argv);

  if (!standard_descriptors || !made_private || traced || !child_signal) {
    return WriteInstallError(options.package, messages::kRejectedInput);
  }
  if (const char* option = PathOptionNotPlainText(options)) {
    return WriteInstallError(options.package, messages::PathNotPlainText(option));
  }
  if (options.package.empty() || options.install_path.empty() || options.app_executable.empty()) {
    return WriteInstallError(options.package, messages::kRejectedInput);
  }
  // A relative path would install wherever this process happened to start.
  if (!std::filesystem::path(options.install_path).is_absolute()) {
    return WriteInstallError(options.package, messages::kRelativeInstallPath);
  }
  const auto digest = DecodeSha256Hex(options.sha256);
  if (!digest) {
    return WriteInstallError(options.package, messages::kRejectedInput);
  }
  // Verified before any waiting, on the sealed private copy and through the descriptor the
  // installer will run from.
  const auto copy = CopyPackagePrivately(options.package);
  if (!copy || Sha256OfDescriptor(copy->descriptor()) != *digest) {
    return WriteInstallError(options.package, messages::kRejectedInput);
  }

  if (!WaitForApplicationExit(options.wait_pid)) {
    return WriteInstallError(options.package, messages::kApplicationDidNotClose);
  }
  return RunInstaller({options.package, *copy, *digest, options.install_path, options.app_executable}, launcher);
}

}  // namespace orvane::update_helper
