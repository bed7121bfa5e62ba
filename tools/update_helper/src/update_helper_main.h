#pragma once

#include "orvane/platform/installer_launcher.h"

namespace orvane::update_helper {

// The program: verifies the package against its digest, waits for the application to close,
// runs the installer through `launcher` and starts the application again. Prints nothing;
// returns 0 on success, else 1 with the error file written.
int UpdateHelperMain(int argc, char** argv, platform::InstallerLauncher& launcher);

}  // namespace orvane::update_helper
