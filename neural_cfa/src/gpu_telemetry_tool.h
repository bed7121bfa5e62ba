#pragma once

// The pieces of the telemetry query: finding the tool, running it with a time-out, and
// reading its line. Split apart so each can be checked against a fake tool or a text.

#include "orvane/neural_cfa/gpu_telemetry.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::neural_cfa {

// The tool's arguments: the five values as CSV without header or units.
inline constexpr const char* kTelemetryQueryArg = "--query-gpu=temperature.gpu,power.draw,clocks.sm,clocks.mem,pstate";
inline constexpr const char* kTelemetryFormatArg = "--format=csv,noheader,nounits";
inline constexpr std::chrono::milliseconds kTelemetryTimeout{5000};

// Fixed system locations of the tool, searched before the driver's own directory.
std::vector<std::filesystem::path> FixedNvidiaSmiLocations();

// The directory of the CUDA driver library mapped into this process, read from the text of
// /proc/self/maps; empty when it is not mapped.
std::filesystem::path DriverDirectoryFromMaps(std::string_view maps_text);

// The first candidate that is an executable regular file, or an empty path.
std::filesystem::path FirstExecutable(const std::vector<std::filesystem::path>& candidates);

// The tool's absolute path, looked up once per process; empty when there is none.
std::filesystem::path NvidiaSmiPath();

// Runs `tool` with `args` (no shell; stdin and stderr on /dev/null; its own process group) and
// returns the first line of its output, at most 511 characters. Nothing when it cannot be
// started, prints nothing, or does not finish within `timeout` (then its group is killed).
std::optional<std::string> RunToolFirstLine(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout);

// Reads "temperature, power, sm clock, mem clock, pstate" as the tool prints it.
NeuralCfaGpuTelemetry ParseNvidiaSmiLine(std::string_view line);

// The query against a given tool path (empty: no tool).
NeuralCfaGpuTelemetry QueryGpuTelemetryWith(const std::filesystem::path& tool, std::chrono::milliseconds timeout);

}  // namespace orvane::neural_cfa
