/*
 * Asks the drivers which devices can share with a given D3D11 device or OpenGL context. Both
 * answers come from extension functions that are looked up per platform at run time and called
 * twice, first for the size and then for the data. A missing function or a failed query does not
 * throw but reads as no sharing, as an empty list or false.
 */
#include "opencl_sharing.h"

#include <algorithm>

namespace orvane::detail {
namespace {

using GetDeviceIdsFromD3D11Fn = cl_int(CL_API_CALL*)(cl_platform_id platform, cl_uint device_source,
                                                     void* d3d_object, cl_uint device_set,
                                                     cl_uint num_entries, cl_device_id* devices,
                                                     cl_uint* num_devices);
using GetGlContextInfoFn = cl_int(CL_API_CALL*)(const cl_context_properties* properties,
                                                cl_uint param_name, std::size_t value_size,
                                                void* value, std::size_t* value_size_ret);

// The cast is unchecked, so Fn must match the function's real signature and calling convention.
// The result is null when the function does not exist for the platform.
template <typename Fn>
Fn PlatformEntryPoint(cl_platform_id platform, const char* name) {
  return reinterpret_cast<Fn>(clGetExtensionFunctionAddressForPlatform(platform, name));
}

}  // namespace

std::vector<cl_device_id> D3D11SharingDevices(cl_platform_id platform, ID3D11Device* d3d11_device) {
  if (platform == nullptr || d3d11_device == nullptr) {
    return {};
  }
  const auto get_devices =
      PlatformEntryPoint<GetDeviceIdsFromD3D11Fn>(platform, "clGetDeviceIDsFromD3D11KHR");
  if (get_devices == nullptr) {
    return {};
  }
  // The full set is asked only when the preferred set fails or is empty; the two are not merged.
  // Once a set reports a count, a failed read ends the search.
  for (const cl_uint device_set : {kClPreferredDevicesForD3D11Khr, kClAllDevicesForD3D11Khr}) {
    cl_uint count = 0;
    if (get_devices(platform, kClD3D11DeviceKhr, d3d11_device, device_set, 0, nullptr, &count) !=
            CL_SUCCESS ||
        count == 0) {
      continue;
    }
    std::vector<cl_device_id> devices(count);
    if (get_devices(platform, kClD3D11DeviceKhr, d3d11_device, device_set, count, devices.data(),
                    nullptr) != CL_SUCCESS) {
      return {};
    }
    return devices;
  }
  return {};
}

bool SupportsGlSharing(const OpenClDeviceRecord& record, HGLRC gl_context, HDC gl_device_context) {
  // Both handles null means that no sharing was requested, which any device satisfies. A device
  // context without a GL context is refused.
  if (gl_context == nullptr) {
    return gl_device_context == nullptr;
  }
  if (gl_device_context == nullptr || record.platform == nullptr) {
    return false;
  }
  const auto get_info =
      PlatformEntryPoint<GetGlContextInfoFn>(record.platform, "clGetGLContextInfoKHR");
  if (get_info == nullptr) {
    return false;
  }
  // The list holds name and value pairs and must end in 0, which is how the driver finds its end.
  const cl_context_properties properties[] = {
      CL_CONTEXT_PLATFORM,
      reinterpret_cast<cl_context_properties>(record.platform),
      kClGlContextKhr,
      reinterpret_cast<cl_context_properties>(gl_context),
      kClWglHdcKhr,
      reinterpret_cast<cl_context_properties>(gl_device_context),
      0};
  std::size_t size = 0;
  if (get_info(properties, kClDevicesForGlContextKhr, 0, nullptr, &size) != CL_SUCCESS ||
      size == 0) {
    return false;
  }
  // The driver reports bytes: 16 with 8-byte handles means two devices.
  std::vector<cl_device_id> devices(size / sizeof(cl_device_id));
  if (get_info(properties, kClDevicesForGlContextKhr, devices.size() * sizeof(cl_device_id),
               devices.data(), nullptr) != CL_SUCCESS) {
    return false;
  }
  return std::find(devices.begin(), devices.end(), record.device) != devices.end();
}

}  // namespace orvane::detail
