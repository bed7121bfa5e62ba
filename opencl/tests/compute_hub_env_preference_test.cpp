// ORVANE_OPENCL_DEVICE on PoCL's real enumeration. Runs with POCL_DEVICES="pthread basic" and
// ORVANE_OPENCL_DEVICE=BASIC: the weaker device is chosen because the environment names it.
#include <gtest/gtest.h>

#include "orvane/opencl/compute_hub.h"
#include "support/opencl_test_devices.h"

namespace orvane {
namespace {

TEST(ComputeHubEnvironmentPreference, SelectsTheNamedCpuDeviceWithDefaultOptions) {
  const auto devices = test::DriverDevices();
  ASSERT_EQ(devices.size(), 2u);
  ComputeHub::Instance().Initialize({});
  EXPECT_EQ(ComputeHub::Instance().Capabilities().device_name.rfind("basic", 0), 0u);
  EXPECT_EQ(ComputeHub::Instance().Device(), devices[0].device);
}

}  // namespace
}  // namespace orvane
