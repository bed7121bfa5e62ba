// orvane_cortex_testcat: the program serving the tiny test catalogue in place of the built-in
// one, for the end-to-end tests and the README's runnable example. Its semantic model's first
// preparation holds for ORVANE_TEST_PREPARE_HOLD_MS milliseconds (none when unset), so that a
// test can send calls while the model is being prepared.

#include "program.h"
#include "tests/support/test_profile_catalogue.h"

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  using namespace orvane::cortex;
  auto hooks = builtin_startup_hooks();
  hooks.catalogue = testing::test_profile_catalogue();
  if (const char* text = std::getenv("ORVANE_TEST_PREPARE_HOLD_MS")) {
    const std::chrono::milliseconds hold(std::strtol(text, nullptr, 10));
    hooks.semantic_prepare_pause = [hold] { std::this_thread::sleep_for(hold); };
  }
  return run_program(argc, argv, hooks);
}
