#include <QString>

#include <unistd.h>

#include <cstdlib>

#include "install_action.h"
#include "update_helper_main.h"

// The update helper as shipped, except that the elevator and the consent action's file come
// from UPDATE_HELPER_TEST_ELEVATOR and UPDATE_HELPER_TEST_ACTION_FILE, so tests can put a
// stand-in for pkexec and an action of their own in place of the system's; the user running
// the test stands in for root as the owner of a runner that can be trusted.
int main(int argc, char** argv) {
  const char* elevator = std::getenv("UPDATE_HELPER_TEST_ELEVATOR");
  const char* action_file = std::getenv("UPDATE_HELPER_TEST_ACTION_FILE");
  auto launcher = orvane::update_helper::ElevatingLauncher(elevator != nullptr ? elevator : "/nonexistent",
                                                           QString::fromLocal8Bit(action_file), ::getuid());
  return orvane::update_helper::UpdateHelperMain(argc, argv, launcher);
}
