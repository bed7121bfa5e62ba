#pragma once

#include <vector>

#include "orvane/opencl/opencl_api.h"
#include "orvane/opencl/opencl_device_capabilities.h"

namespace orvane::detail {

// One enumerated device. Enumeration order (platform order, then the driver's device order)
// is the tie-break order of selection.
struct OpenClDeviceRecord {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  OpenClDeviceCapabilities capabilities;
};

using OpenClDeviceRecords = std::vector<OpenClDeviceRecord>;

}  // namespace orvane::detail
