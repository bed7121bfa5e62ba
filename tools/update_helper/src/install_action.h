#pragma once

#include <QString>

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "orvane/platform/installer_launcher.h"

namespace orvane::update_helper {

// The polkit action whose consent prompt names the update, and where root installs it.
inline constexpr const char* kInstallActionId = "org.orvane.studio.install-update";
inline constexpr const char* kInstallActionFile = "/usr/share/polkit-1/actions/org.orvane.studio.install-update.policy";

// The runner that the action in `action_file` names as the program pkexec runs for it: the
// one whose start shows that action's prompt. Nothing when the file is missing or not a small
// regular file, names no such action or runner, or the runner is not an executable file at an
// absolute path that only root can change (the file and every directory above it owned by
// root, or by `also_trusted`, and not writable by group or others; see
// platform::is_trusted_path): then the installer is started the plain way.
std::optional<QString> InstalledInstallRunner(const QString& action_file, uid_t also_trusted = 0);

// Starts installers through `elevator`, and through the runner of the action in `action_file`
// when that is installed. Only tests trust an owner besides root.
platform::ElevatingInstallerLauncher ElevatingLauncher(const std::filesystem::path& elevator,
                                                       const QString& action_file, uid_t also_trusted = 0);

}  // namespace orvane::update_helper
