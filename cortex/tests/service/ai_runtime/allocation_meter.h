#pragma once

// The bytes this test program holds through operator new, counted by the replacement operators
// in allocation_meter.cpp: a test measures the most a call held at once beyond what was held
// before it, whatever the build type, without timing anything.

#include <cstddef>

namespace orvane::cortex::service::ai_runtime::testing {

class AllocationMeter {
 public:
  // Starts a measurement from what is held now.
  AllocationMeter();
  // The most held at once since construction, beyond what was held then.
  std::size_t peak_above_start() const;

 private:
  std::size_t start_;
};

}  // namespace orvane::cortex::service::ai_runtime::testing
