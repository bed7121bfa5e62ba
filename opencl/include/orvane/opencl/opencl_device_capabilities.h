#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/opencl/compute_hub_export.h"

namespace orvane {

// Description and limits of one OpenCL device, read with clGetDeviceInfo.
struct ORVANE_COMPUTEHUB_API OpenClDeviceCapabilities {
  std::string device_name;
  std::string vendor;
  std::string driver_version;
  std::string device_version;
  std::string opencl_c_version;
  std::string extensions;         // space-separated extension names
  std::uint64_t device_type = 0;  // cl_device_type bit set
  std::uint32_t max_compute_units = 0;
  std::uint32_t max_clock_frequency = 0;  // MHz
  std::uint64_t global_mem_size = 0;
  std::uint64_t max_mem_alloc_size = 0;
  std::uint64_t local_mem_size = 0;
  std::size_t max_work_group_size = 0;
  std::uint32_t max_work_item_dimensions = 0;
  std::array<std::size_t, 3> max_work_item_sizes{};  // entries past the dimension count stay 0
  bool image_support = false;
  bool available = false;
  bool compiler_available = false;

  constexpr OpenClDeviceCapabilities() = default;
  OpenClDeviceCapabilities(const OpenClDeviceCapabilities& other);
  OpenClDeviceCapabilities(OpenClDeviceCapabilities&& other) noexcept;
  OpenClDeviceCapabilities& operator=(const OpenClDeviceCapabilities& other);
  OpenClDeviceCapabilities& operator=(OpenClDeviceCapabilities&& other) noexcept;
  ~OpenClDeviceCapabilities();

  // True when `name` is one whole space-separated token of `extensions`.
  bool SupportsExtension(std::string_view name) const;
};

}  // namespace orvane
