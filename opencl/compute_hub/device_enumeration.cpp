/*
 * Reads the OpenCL platforms and devices of the machine into plain records. EnumerateOpenClDevices
 * lists the platforms, asks each for its devices and fills one record per device through small
 * query helpers. Those turn a failed capability query into a std::runtime_error, so a single
 * failure ends the whole enumeration. A platform without devices adds nothing, but finding no
 * platform or no device at all is an error.
 */
#include "device_enumeration.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace orvane::detail {
namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("[FATAL] ComputeHub: ") + what);
}

// Asks for the size first and then for the text. The size OpenCL reports includes the terminating
// NUL, so a device named "GPU" arrives as 4 bytes and DropTrailingNul cuts it to 3.
std::string QueryDeviceString(cl_device_id device, cl_device_info param) {
  std::size_t size = 0;
  if (clGetDeviceInfo(device, param, 0, nullptr, &size) != CL_SUCCESS) {
    Fail("failed to query string size.");
  }
  std::string text(size, '\0');
  if (size > 0 && clGetDeviceInfo(device, param, size, text.data(), nullptr) != CL_SUCCESS) {
    Fail("failed to query string value.");
  }
  return DropTrailingNul(std::move(text));
}

// T must be the type OpenCL defines for `param`; a narrower one makes the query fail because the
// buffer is too small.
template <typename T>
T QueryDeviceValue(cl_device_id device, cl_device_info param) {
  T value{};
  if (clGetDeviceInfo(device, param, sizeof(value), &value, nullptr) != CL_SUCCESS) {
    Fail("clGetDeviceInfo failed.");
  }
  return value;
}

// cl_bool is a 32-bit integer rather than a C++ bool, so it is read at its full width and then
// compared.
bool QueryDeviceFlag(cl_device_id device, cl_device_info param) {
  return QueryDeviceValue<cl_bool>(device, param) == CL_TRUE;
}

std::array<std::size_t, 3> QueryWorkItemSizes(cl_device_id device, cl_uint dimensions) {
  std::array<std::size_t, 3> kept{};
  if (dimensions == 0) {
    return kept;
  }
  // The driver writes one size per dimension and rejects a smaller buffer, so all of them are read
  // even though at most three are kept. Two dimensions of 256 give {256, 256, 0}; with five, the
  // last two are dropped.
  std::vector<std::size_t> sizes(dimensions);
  if (clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizes.size() * sizeof(std::size_t),
                      sizes.data(), nullptr) != CL_SUCCESS) {
    Fail("failed to query work-item sizes.");
  }
  std::copy_n(sizes.begin(), std::min<std::size_t>(dimensions, kept.size()), kept.begin());
  return kept;
}

std::vector<cl_device_id> PlatformDevices(cl_platform_id platform) {
  cl_uint count = 0;
  const cl_int status = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count);
  // CL_DEVICE_NOT_FOUND is OpenCL's answer for a platform without devices. It must be caught ahead
  // of the general failure check, or one empty platform would end the enumeration.
  if (status == CL_DEVICE_NOT_FOUND || count == 0) {
    return {};
  }
  if (status != CL_SUCCESS) {
    Fail("failed to enumerate platform devices.");
  }
  std::vector<cl_device_id> devices(count);
  if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, devices.data(), nullptr) != CL_SUCCESS) {
    Fail("failed to read platform devices.");
  }
  return devices;
}

}  // namespace

std::string DropTrailingNul(std::string text) {
  // back() needs at least one character, so empty text is tested first.
  if (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  return text;
}

OpenClDeviceCapabilities QueryDeviceCapabilities(cl_device_id device) {
  OpenClDeviceCapabilities caps;
  caps.device_name = QueryDeviceString(device, CL_DEVICE_NAME);
  caps.vendor = QueryDeviceString(device, CL_DEVICE_VENDOR);
  caps.driver_version = QueryDeviceString(device, CL_DRIVER_VERSION);
  caps.device_version = QueryDeviceString(device, CL_DEVICE_VERSION);
  caps.opencl_c_version = QueryDeviceString(device, CL_DEVICE_OPENCL_C_VERSION);
  caps.extensions = QueryDeviceString(device, CL_DEVICE_EXTENSIONS);
  caps.device_type = QueryDeviceValue<cl_device_type>(device, CL_DEVICE_TYPE);
  caps.max_compute_units = QueryDeviceValue<cl_uint>(device, CL_DEVICE_MAX_COMPUTE_UNITS);
  caps.max_clock_frequency = QueryDeviceValue<cl_uint>(device, CL_DEVICE_MAX_CLOCK_FREQUENCY);
  caps.global_mem_size = QueryDeviceValue<cl_ulong>(device, CL_DEVICE_GLOBAL_MEM_SIZE);
  caps.max_mem_alloc_size = QueryDeviceValue<cl_ulong>(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE);
  caps.local_mem_size = QueryDeviceValue<cl_ulong>(device, CL_DEVICE_LOCAL_MEM_SIZE);
  caps.max_work_group_size = QueryDeviceValue<std::size_t>(device, CL_DEVICE_MAX_WORK_GROUP_SIZE);
  caps.max_work_item_dimensions =
      QueryDeviceValue<cl_uint>(device, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS);
  // Must come after max_work_item_dimensions is filled, since that value sizes the query.
  caps.max_work_item_sizes = QueryWorkItemSizes(device, caps.max_work_item_dimensions);
  caps.image_support = QueryDeviceFlag(device, CL_DEVICE_IMAGE_SUPPORT);
  caps.available = QueryDeviceFlag(device, CL_DEVICE_AVAILABLE);
  caps.compiler_available = QueryDeviceFlag(device, CL_DEVICE_COMPILER_AVAILABLE);
  return caps;
}

OpenClDeviceRecords EnumerateOpenClDevices() {
  cl_uint platform_count = 0;
  if (clGetPlatformIDs(0, nullptr, &platform_count) != CL_SUCCESS || platform_count == 0) {
    Fail("no OpenCL platform is available.");
  }
  std::vector<cl_platform_id> platforms(platform_count);
  if (clGetPlatformIDs(platform_count, platforms.data(), nullptr) != CL_SUCCESS) {
    Fail("failed to enumerate OpenCL platforms.");
  }

  OpenClDeviceRecords records;
  for (cl_platform_id platform : platforms) {
    for (cl_device_id device : PlatformDevices(platform)) {
      records.push_back({platform, device, QueryDeviceCapabilities(device)});
    }
  }
  if (records.empty()) {
    Fail("no OpenCL device was found.");
  }
  return records;
}

}  // namespace orvane::detail
