#pragma once

// The texts of the error file, one per way a run can fail.
namespace orvane::update_helper::messages {

inline constexpr const char* kRejectedInput = "The update helper rejected its input.";
inline constexpr const char* kRelativeInstallPath =
    "The update helper rejected its input: the installation path is not absolute.";
inline constexpr const char* kApplicationDidNotClose = "The application did not close before the update timeout.";
inline constexpr const char* kInstallerCouldNotStart = "The NSIS installer could not start.";
inline constexpr const char* kInstallerDidNotComplete = "The NSIS installer did not complete.";
inline constexpr const char* kApplicationCouldNotStart = "The updated application could not start.";

}  // namespace orvane::update_helper::messages
