/*
 * Picks the one device to use from the enumerated records. SelectOpenClDevice first drops devices
 * that are unusable or cannot share with the graphics handles in the options. It then takes the
 * best of those matching a preferred name or, with no preference, the best GPU. A named preference
 * may therefore select a CPU or accelerator, while the default choice accepts GPUs only. The
 * result refers into the caller's records, which must outlive it.
 */
#include "device_selection.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

#include "opencl_sharing.h"

namespace orvane::detail {
namespace {

// The type is a bit field, so the highest-ranked bit wins: a device flagged both CPU and GPU ranks
// 3.
unsigned TypeRank(std::uint64_t device_type) {
  if (device_type & CL_DEVICE_TYPE_GPU) return 3;
  if (device_type & CL_DEVICE_TYPE_ACCELERATOR) return 2;
  if (device_type & CL_DEVICE_TYPE_CPU) return 1;
  return 0;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    // tolower is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes, hence the cast to unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The two requirements add up: when both D3D11 and OpenGL handles are given, the device must be
// able to share with both.
bool SharingAllows(const OpenClDeviceRecord& record, const OpenClInitializationOptions& options) {
  if (options.d3d11_device != nullptr) {
    const auto shared = D3D11SharingDevices(record.platform, options.d3d11_device);
    if (std::find(shared.begin(), shared.end(), record.device) == shared.end()) {
      return false;
    }
  }
  return SupportsGlSharing(record, options.gl_context, options.gl_device_context);
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("[FATAL] ComputeHub: " + what);
}

// `remaining` must not be empty, because front() is read. Replacing only on a strictly better
// record keeps the earliest of equals.
const OpenClDeviceRecord& Best(const std::vector<const OpenClDeviceRecord*>& remaining) {
  const OpenClDeviceRecord* best = remaining.front();
  for (const OpenClDeviceRecord* record : remaining) {
    if (IsBetterDevice(*record, *best)) {
      best = record;
    }
  }
  return *best;
}

}  // namespace

bool IsUsable(const OpenClDeviceCapabilities& capabilities) {
  return capabilities.available && capabilities.compiler_available;
}

bool IsBetterDevice(const OpenClDeviceRecord& challenger, const OpenClDeviceRecord& best) {
  const auto key = [](const OpenClDeviceCapabilities& c) {
    // Tuples compare from left to right: a GPU with 2 GiB beats a CPU with 64 GiB, and compute
    // units count only when type and memory tie.
    return std::make_tuple(TypeRank(c.device_type), c.global_mem_size, c.max_compute_units);
  };
  return key(challenger.capabilities) > key(best.capabilities);
}

bool MatchesPreferredDevice(const OpenClDeviceRecord& record, std::string_view name) {
  // An empty needle is found in any string, so without this test an empty name would match every
  // device.
  if (name.empty()) {
    return false;
  }
  // Joining both parts lets a name span them: "acme x1" matches vendor "Acme" with device "X100".
  const std::string haystack =
      LowerAscii(record.capabilities.vendor + " " + record.capabilities.device_name);
  const std::string needle = LowerAscii(std::string(name));
  return needle.size() <= haystack.size() && haystack.find(needle) != std::string::npos;
}

std::string FormatAvailableDevices(const OpenClDeviceRecords& records) {
  std::string text;
  for (const auto& record : records) {
    text += "\n  - " + record.capabilities.vendor + " " + record.capabilities.device_name;
    if (!IsUsable(record.capabilities)) {
      text += " (unusable)";
    }
  }
  return text;
}

std::optional<std::string> PreferredDeviceName(const OpenClInitializationOptions& options) {
  if (options.preferred_device && !options.preferred_device->empty()) {
    return options.preferred_device;
  }
  const char* from_environment = std::getenv(kPreferredDeviceVariable);
  if (from_environment != nullptr && *from_environment != '\0') {
    return std::string(from_environment);
  }
  return std::nullopt;
}

const OpenClDeviceRecord& SelectOpenClDevice(const OpenClDeviceRecords& records,
                                             const OpenClInitializationOptions& options) {
  std::vector<const OpenClDeviceRecord*> candidates;
  std::vector<const OpenClDeviceRecord*> gpu_candidates;
  for (const auto& record : records) {
    // The cheap flag test comes first, so unusable devices cost no sharing queries to the driver.
    if (!IsUsable(record.capabilities) || !SharingAllows(record, options)) {
      continue;
    }
    candidates.push_back(&record);
    if (record.capabilities.device_type & CL_DEVICE_TYPE_GPU) {
      gpu_candidates.push_back(&record);
    }
  }

  if (candidates.empty()) {
    if (options.gl_context != nullptr || options.gl_device_context != nullptr) {
      Fail("no usable OpenCL device supports OpenGL sharing.");
    }
    if (options.d3d11_device != nullptr) {
      Fail("no usable OpenCL device supports D3D11 sharing.");
    }
    Fail("OpenCL devices exist, but none are usable.");
  }

  if (const auto preferred = PreferredDeviceName(options)) {
    std::vector<const OpenClDeviceRecord*> matching;
    for (const OpenClDeviceRecord* record : candidates) {
      if (MatchesPreferredDevice(*record, *preferred)) {
        matching.push_back(record);
      }
    }
    // A preference that matches nothing is an error, not a reason to fall back to the best GPU.
    // The text lists all records, so rejected devices show up too.
    if (matching.empty()) {
      Fail("preferred OpenCL device '" + *preferred +
           "' was not found among usable devices. Available devices:" +
           FormatAvailableDevices(records));
    }
    return Best(matching);
  }

  if (gpu_candidates.empty()) {
    Fail("no usable OpenCL GPU device was found. Available devices:" +
         FormatAvailableDevices(records));
  }
  return Best(gpu_candidates);
}

}  // namespace orvane::detail
