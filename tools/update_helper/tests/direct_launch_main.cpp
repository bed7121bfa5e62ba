#include "orvane/platform/installer_launcher.h"
#include "update_helper_main.h"

// The update helper as shipped, except that the installer runs with the helper's own rights,
// so tests can use a fake installer without a consent prompt.
int main(int argc, char** argv) {
  orvane::platform::DirectInstallerLauncher launcher;
  return orvane::update_helper::UpdateHelperMain(argc, argv, launcher);
}
