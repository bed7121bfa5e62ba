// The runtime facade on a machine without any OpenCL platform: runs with OCL_ICD_VENDORS naming
// an empty directory.
#include <gtest/gtest.h>

#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_runtime.h"
#include "orvane/opencl/shader_forge.h"

namespace orvane {
namespace {

TEST(OpenClRuntimeWithoutPlatform, TryVariantsFailAndOnlyTheHubKeepsTheText) {
  auto& hub = ComputeHub::Instance();
  EXPECT_FALSE(TryInitializeOpenClRuntime({}));
  EXPECT_EQ(hub.LastInitializationError(), "");
  EXPECT_TRUE(hub.InitializationAttempted());
  EXPECT_EQ(ShaderForge::Instance().RegisteredProgramNames().size(), 18u);  // registered first

  EXPECT_FALSE(TryPrepareOpenClRuntime({}));
  EXPECT_FALSE(hub.TryInitialize({}));
  EXPECT_EQ(hub.LastInitializationError(), "[FATAL] ComputeHub: no OpenCL platform is available.");
  EXPECT_THROW(InitializeOpenClRuntime({}), std::runtime_error);
}

}  // namespace
}  // namespace orvane
