// orvane_cortex_delaymock: the program whose start-up mock waits a minute before each canned
// answer, long enough for a test to cancel a call while it waits.

#include "program.h"

#include <chrono>

int main(int argc, char** argv) {
  using namespace orvane::cortex;
  auto hooks = builtin_startup_hooks();
  hooks.startup_mock.behavior =
      service::image_analysis::MockBehavior::delayed(std::chrono::minutes(1));
  return run_program(argc, argv, hooks);
}
