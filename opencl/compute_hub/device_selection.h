#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "opencl_device_record.h"
#include "orvane/opencl/opencl_initialization_options.h"

namespace orvane::detail {

// Names the environment variable that states a preferred device when the caller does not.
inline constexpr const char* kPreferredDeviceVariable = "ORVANE_OPENCL_DEVICE";

bool IsUsable(const OpenClDeviceCapabilities& capabilities);

// True when `challenger` is strictly better than `best`: device type rank, then global
// memory, then compute units.
bool IsBetterDevice(const OpenClDeviceRecord& challenger, const OpenClDeviceRecord& best);

// Case-insensitive substring test against "<vendor> <device name>".
bool MatchesPreferredDevice(const OpenClDeviceRecord& record, std::string_view name);

// "\n  - <vendor> <name>[ (unusable)]" for every record.
std::string FormatAvailableDevices(const OpenClDeviceRecords& records);

// The caller's non-empty preference, else a non-empty ORVANE_OPENCL_DEVICE, else nothing.
std::optional<std::string> PreferredDeviceName(const OpenClInitializationOptions& options);

// The chosen record; throws the hub's selection texts.
const OpenClDeviceRecord& SelectOpenClDevice(const OpenClDeviceRecords& records,
                                             const OpenClInitializationOptions& options);

}  // namespace orvane::detail
