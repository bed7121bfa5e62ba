// orvane_cortex: the editor's local AI sidecar, composed with its built-in catalogue, mock and
// OAuth settings.

#include "program.h"

int main(int argc, char** argv) {
  using namespace orvane::cortex;
  return run_program(argc, argv, builtin_startup_hooks());
}
