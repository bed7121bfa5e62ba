// orvane_cortex_holdload: the program whose segmentation loads each hold the model set for
// ORVANE_TEST_LOAD_HOLD_MS milliseconds (none when unset) before they read any file, so that
// a test can send calls while a load is in progress.

#include "program.h"

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  using namespace orvane::cortex;
  auto hooks = builtin_startup_hooks();
  const char* text = std::getenv("ORVANE_TEST_LOAD_HOLD_MS");
  const std::chrono::milliseconds hold(text == nullptr ? 0 : std::strtol(text, nullptr, 10));
  hooks.segmentation_load_pause = [hold] { std::this_thread::sleep_for(hold); };
  return run_program(argc, argv, hooks);
}
