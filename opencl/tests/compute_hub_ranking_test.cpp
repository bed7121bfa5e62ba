// Ranking on PoCL's real enumeration. Runs with POCL_DEVICES="pthread basic" (the basic device,
// one compute unit, is enumerated first) and ORVANE_OPENCL_DEVICE=BASIC.
#include <gtest/gtest.h>

#include "orvane/opencl/compute_hub.h"
#include "support/opencl_test_devices.h"

namespace orvane {
namespace {

TEST(ComputeHubRanking, PreferenceMatchingBothDevicesPicksTheOneWithMoreComputeUnits) {
  const auto devices = test::DriverDevices();
  ASSERT_EQ(devices.size(), 2u);
  ASSERT_EQ(devices[0].name.rfind("basic", 0), 0u) << devices[0].name;
  ASSERT_EQ(devices[1].name.rfind("pthread", 0), 0u) << devices[1].name;
  ASSERT_EQ(devices[0].vendor, devices[1].vendor);
  ASSERT_EQ(devices[0].global_mem_size, devices[1].global_mem_size);
  if (devices[1].compute_units <= devices[0].compute_units) {
    GTEST_SKIP() << "the pthread device needs more than one core to outrank the basic device";
  }

  // The caller's preference overrides ORVANE_OPENCL_DEVICE=BASIC and matches both devices.
  OpenClInitializationOptions options;
  options.preferred_device = devices[0].vendor;
  ComputeHub::Instance().Initialize(options);
  EXPECT_EQ(ComputeHub::Instance().Device(), devices[1].device);
  EXPECT_EQ(ComputeHub::Instance().Capabilities().device_name, devices[1].name);
}

}  // namespace
}  // namespace orvane
