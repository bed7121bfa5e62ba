#pragma once

#include <vector>

#include "opencl_device_record.h"
#include "orvane/opencl/opencl_initialization_options.h"

namespace orvane::detail {

// Published values of the Direct3D 11 and OpenGL sharing extensions (cl_khr_d3d11_sharing,
// cl_khr_gl_sharing), declared here so that no Windows header is needed.
inline constexpr cl_uint kClD3D11DeviceKhr = 0x4019;
inline constexpr cl_uint kClPreferredDevicesForD3D11Khr = 0x401B;
inline constexpr cl_uint kClAllDevicesForD3D11Khr = 0x401C;
inline constexpr cl_context_properties kClContextD3D11DeviceKhr = 0x401D;
inline constexpr cl_uint kClDevicesForGlContextKhr = 0x2007;
inline constexpr cl_context_properties kClGlContextKhr = 0x2008;
inline constexpr cl_context_properties kClWglHdcKhr = 0x200B;

// Devices of `platform` that can share with `d3d11_device`; empty when the platform lacks the
// extension or the driver names none.
std::vector<cl_device_id> D3D11SharingDevices(cl_platform_id platform, ID3D11Device* d3d11_device);

// Whether the record's device can share with the OpenGL context; true when no GL handle is given.
bool SupportsGlSharing(const OpenClDeviceRecord& record, HGLRC gl_context, HDC gl_device_context);

}  // namespace orvane::detail
