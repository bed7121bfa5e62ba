#include "orvane/platform/installer_launcher.h"
#include "update_helper_main.h"

// The installer gets raised rights after the user's consent; nothing else does.
int main(int argc, char** argv) {
  orvane::platform::ElevatingInstallerLauncher launcher;
  return orvane::update_helper::UpdateHelperMain(argc, argv, launcher);
}
