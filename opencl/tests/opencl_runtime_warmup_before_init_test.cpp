// A warm-up before the hub is initialised: the first required program fails for the rest of the
// process. Runs with ORVANE_OPENCL_DEVICE=pthread; nothing is compiled.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_runtime.h"
#include "orvane/opencl/shader_forge.h"
#include "orvane/testing/error_of.h"
#include "support/trace_collector.h"

namespace orvane {
namespace {

std::string WarmUpError() { return orvane::testing::ErrorOf(WarmUpOpenClRuntime); }

TEST(OpenClRuntimeWarmUp, BeforeInitialisationTheFirstRequiredProgramFailsForGood) {
  test::TraceCollector trace;
  const std::string not_initialized = "ShaderForge: OpenCL context is not initialized.";
  EXPECT_EQ(WarmUpError(), not_initialized);

  EXPECT_TRUE(TryInitializeOpenClRuntime({}));
  EXPECT_TRUE(ComputeHub::Instance().IsInitialized());
  // The same program comes first again and reports its remembered failure.
  EXPECT_EQ(WarmUpError(), not_initialized);
  EXPECT_FALSE(TryPrepareOpenClRuntime({}));
  EXPECT_THROW(PrepareOpenClRuntime({}), std::runtime_error);
  EXPECT_EQ(trace.Count(), 0u);
  for (const auto& name : ShaderForge::Instance().RegisteredProgramNames()) {
    EXPECT_FALSE(ShaderForge::Instance().IsProgramBuilt(name)) << name;
  }
}

}  // namespace
}  // namespace orvane
