#pragma once

// The directory of the generated test models (fixture cortex_test_models).

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace orvane::cortex::testing {

inline std::filesystem::path test_model(const char* name) {
  const char* dir = std::getenv("ORVANE_TEST_MODELS_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error("ORVANE_TEST_MODELS_DIR is not set; run the tests through ctest");
  }
  return std::filesystem::path(dir) / name;
}

}  // namespace orvane::cortex::testing
