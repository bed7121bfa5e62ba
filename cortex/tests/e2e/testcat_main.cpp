// orvane_cortex_testcat: the program serving the tiny test catalogue in place of the built-in
// one, for the end-to-end tests and the README's runnable example.

#include "program.h"
#include "tests/support/test_profile_catalogue.h"

int main(int argc, char** argv) {
  using namespace orvane::cortex;
  auto hooks = builtin_startup_hooks();
  hooks.catalogue = testing::test_profile_catalogue();
  return run_program(argc, argv, hooks);
}
