#include "install_action.h"
#include "update_helper_main.h"

// The installer gets raised rights after the user's consent; nothing else does.
int main(int argc, char** argv) {
  auto launcher =
      orvane::update_helper::ElevatingLauncher("/usr/bin/pkexec", orvane::update_helper::kInstallActionFile);
  return orvane::update_helper::UpdateHelperMain(argc, argv, launcher);
}
