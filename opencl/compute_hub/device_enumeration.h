#pragma once

#include <string>

#include "opencl_device_record.h"

namespace orvane::detail {

// Every device of every platform; throws the hub's "[FATAL] ComputeHub: " texts.
OpenClDeviceRecords EnumerateOpenClDevices();

OpenClDeviceCapabilities QueryDeviceCapabilities(cl_device_id device);

// A driver's text without the one NUL byte it may end in.
std::string DropTrailingNul(std::string text);

}  // namespace orvane::detail
