#pragma once

#include <optional>
#include <string>

#include "orvane/opencl/opencl_sharing_handles.h"

namespace orvane {

// What a caller asks of the process-wide OpenCL context. Value-initialised it asks for
// nothing: no preferred device and no sharing.
struct OpenClInitializationOptions {
  // Case-insensitive substring of "<vendor> <device name>"; absent or empty states no preference.
  std::optional<std::string> preferred_device;
  // Non-null asks for a context shared with this Direct3D 11 device.
  ID3D11Device* d3d11_device = nullptr;
  // OpenGL sharing needs both the rendering context and its device context.
  HGLRC gl_context = nullptr;
  HDC gl_device_context = nullptr;
};

}  // namespace orvane
