#pragma once

#include <QString>

namespace orvane::update_helper {

// Where the error file of a run goes: "install-error.txt" in the package's directory, or in the
// system's temporary directory when there is no package path.
QString InstallErrorPath(const QString& package);

// Replaces the error file atomically with `message` and a line feed; a failure to write it
// goes unnoticed. Returns 1, the exit code of a failed run.
int WriteInstallError(const QString& package, const QString& message);

}  // namespace orvane::update_helper
