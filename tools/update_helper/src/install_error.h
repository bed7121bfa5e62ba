#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace orvane::update_helper {

// Where the error file of a run goes: "install-error.txt" in the directory of the package path,
// taken as the bytes it was given, or in the system's temporary directory when there is no
// package path.
std::filesystem::path InstallErrorPath(const std::string& package);

// Replaces the error file atomically with `message` and a line feed, through a new file in its
// directory renamed over it, so a link at its name is replaced rather than followed (and
// another user's link in a sticky directory makes it unwritable). A failure to write it goes
// unnoticed. Returns 1, the exit code of a failed run.
int WriteInstallError(const std::string& package, const QString& message);

// `message` with what a started program wrote to standard error as its reason, folded into the
// one line of the error file: "The NSIS installer could not start: <reason>." Its lines are
// joined with "; ", control characters dropped, and it is cut at kMaxReasonChars. `message`
// alone when nothing was written.
QString WithReason(const QString& message, const std::string& error_output);

inline constexpr qsizetype kMaxReasonChars = 300;

}  // namespace orvane::update_helper
