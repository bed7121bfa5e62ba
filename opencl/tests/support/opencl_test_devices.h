#pragma once

#include <string>
#include <vector>

#include "orvane/opencl/opencl_api.h"

namespace orvane::test {

// A device as the driver reports it, read straight from OpenCL so tests can compare the
// hub's choice with what the platform offers.
struct DriverDevice {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  std::string name;
  std::string vendor;
  cl_uint compute_units = 0;
  cl_ulong global_mem_size = 0;
};

// Every device of every platform in enumeration order.
std::vector<DriverDevice> DriverDevices();

}  // namespace orvane::test
