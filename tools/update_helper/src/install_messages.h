#pragma once

#include <QString>

// The texts of the error file, one per way a run can fail.
namespace orvane::update_helper::messages {

inline constexpr const char* kRejectedInput = "The update helper rejected its input.";
inline constexpr const char* kRelativeInstallPath =
    "The update helper rejected its input: the installation path is not absolute.";
// A path option whose value is no plain text, named by the option: "The update helper rejected
// its input: the value of --install-path is not UTF-8 text free of control, bidi and format
// characters."
inline QString PathNotPlainText(const char* option) {
  return QString(
             "The update helper rejected its input: the value of %1 is not UTF-8 text free of control, bidi and "
             "format characters.")
      .arg(QLatin1String(option));
}
inline constexpr const char* kApplicationDidNotClose = "The application did not close before the update timeout.";
inline constexpr const char* kInstallerCouldNotStart = "The NSIS installer could not start.";
inline constexpr const char* kInstallerDidNotComplete = "The NSIS installer did not complete.";
inline constexpr const char* kApplicationCouldNotStart = "The updated application could not start.";

}  // namespace orvane::update_helper::messages
