#include "orvane/opencl/opencl_device_capabilities.h"

namespace orvane {

OpenClDeviceCapabilities::OpenClDeviceCapabilities(const OpenClDeviceCapabilities& other) = default;
OpenClDeviceCapabilities::OpenClDeviceCapabilities(OpenClDeviceCapabilities&& other) noexcept =
    default;
OpenClDeviceCapabilities& OpenClDeviceCapabilities::operator=(
    const OpenClDeviceCapabilities& other) = default;
OpenClDeviceCapabilities& OpenClDeviceCapabilities::operator=(
    OpenClDeviceCapabilities&& other) noexcept = default;
OpenClDeviceCapabilities::~OpenClDeviceCapabilities() = default;

bool OpenClDeviceCapabilities::SupportsExtension(std::string_view name) const {
  if (name.empty()) {
    return false;
  }
  const std::string_view text = extensions;
  // A hit that is only part of a longer token does not end the search: the whole name may
  // still appear further on.
  for (auto pos = text.find(name); pos != std::string_view::npos; pos = text.find(name, pos + 1)) {
    const auto end = pos + name.size();
    const bool starts_token = pos == 0 || text[pos - 1] == ' ';
    const bool ends_token = end == text.size() || text[end] == ' ';
    if (starts_token && ends_token) {
      return true;
    }
  }
  return false;
}

}  // namespace orvane
