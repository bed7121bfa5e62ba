// A machine without any OpenCL platform: runs with OCL_ICD_VENDORS naming an empty directory.
#include <gtest/gtest.h>

#include <stdexcept>

#include "orvane/opencl/compute_hub.h"

namespace orvane {
namespace {

TEST(ComputeHubWithoutPlatform, InitialisationFailsAndKeepsTheText) {
  auto& hub = ComputeHub::Instance();
  const char* const expected = "[FATAL] ComputeHub: no OpenCL platform is available.";
  EXPECT_FALSE(hub.TryInitialize({}));
  EXPECT_EQ(hub.LastInitializationError(), expected);
  EXPECT_TRUE(hub.InitializationAttempted());
  EXPECT_FALSE(hub.IsInitialized());
  EXPECT_EQ(hub.Context(), nullptr);
  try {
    hub.Initialize({});
    FAIL() << "Initialize must throw without a platform";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), expected);
  }
}

}  // namespace
}  // namespace orvane
