/*
 * Lists the devices by asking OpenCL directly, in the usual two calls: one for the count, one to
 * fill an array of that size. Without any platform the list is empty.
 */
#include "opencl_test_devices.h"

#include <cstring>

namespace orvane::test {
namespace {

// The buffer starts zeroed and the query may fill all but its last byte, so the text always ends
// within it.
std::string DeviceText(cl_device_id device, cl_device_info param) {
  char buffer[1024] = {};
  clGetDeviceInfo(device, param, sizeof(buffer) - 1, buffer, nullptr);
  return std::string(buffer, std::strlen(buffer));
}

}  // namespace

std::vector<DriverDevice> DriverDevices() {
  std::vector<DriverDevice> result;
  cl_uint platform_count = 0;
  if (clGetPlatformIDs(0, nullptr, &platform_count) != CL_SUCCESS || platform_count == 0) {
    return result;
  }
  std::vector<cl_platform_id> platforms(platform_count);
  clGetPlatformIDs(platform_count, platforms.data(), nullptr);
  for (cl_platform_id platform : platforms) {
    cl_uint count = 0;
    // A platform without devices reports an error here, and skipping it keeps the devices of the
    // others.
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS) {
      continue;
    }
    std::vector<cl_device_id> devices(count);
    clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, devices.data(), nullptr);
    for (cl_device_id device : devices) {
      DriverDevice entry{platform, device, DeviceText(device, CL_DEVICE_NAME),
                         DeviceText(device, CL_DEVICE_VENDOR)};
      clGetDeviceInfo(device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(entry.compute_units),
                      &entry.compute_units, nullptr);
      clGetDeviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof(entry.global_mem_size),
                      &entry.global_mem_size, nullptr);
      result.push_back(entry);
    }
  }
  return result;
}

}  // namespace orvane::test
