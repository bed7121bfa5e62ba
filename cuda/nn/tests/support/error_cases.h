#pragma once

// A table of calls and the exact std::runtime_error text each must throw.
#include "orvane/testing/error_of.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace gpukernelkit_test {

struct ErrorCase {
  const char* error;
  std::function<void()> call;
};

inline void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) EXPECT_EQ(orvane::testing::ErrorOf(c.call), c.error);
}

}  // namespace gpukernelkit_test
