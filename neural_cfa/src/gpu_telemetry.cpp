/*
 * Reads GPU temperature, power, clocks and performance state by running nvidia-smi and parsing one
 * line of its output. NvidiaSmiPath finds the tool, QueryGpuTelemetryWith runs it under a time
 * limit, and ParseNvidiaSmiLine splits the line. A missing tool or a run without a line gives a
 * default-constructed result, and a number that cannot be read becomes -1.
 */
#include "gpu_telemetry_tool.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace orvane::neural_cfa {
namespace {

namespace fs = std::filesystem;

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view TrimBlanks(std::string_view text) {
  text = SkipBlanks(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsUnknownField(std::string_view field) { return field.empty() || field == "[N/A]"; }

// std::from_chars does not skip leading blanks, hence SkipBlanks. It stops at the first character
// that does not fit, so "45 W" reads as 45; text without a number, or one out of range for T,
// gives `unknown`.
template <typename T>
T ParseLeading(std::string_view field, T unknown) {
  field = SkipBlanks(field);
  if (IsUnknownField(field)) return unknown;
  T value{};
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end == field.data()) return unknown;
  return value;
}

}  // namespace

std::vector<fs::path> FixedNvidiaSmiLocations() { return {"/usr/bin/nvidia-smi", "/usr/lib/wsl/lib/nvidia-smi"}; }

fs::path DriverDirectoryFromMaps(std::string_view maps_text) {
  std::istringstream lines{std::string(maps_text)};
  std::string line;
  while (std::getline(lines, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    // The path is the last column of a maps line and may contain blanks, so everything from the
    // first slash on is taken.
    const fs::path mapped(line.substr(slash));
    // A prefix test, so libcuda.so.1 matches while libcudart.so does not.
    if (mapped.filename().string().rfind("libcuda.so", 0) == 0) return mapped.parent_path();
  }
  return {};
}

fs::path FirstExecutable(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // Relative paths are refused, so the result does not depend on the working directory. The
    // error_code overload keeps an unreadable candidate from throwing.
    if (candidate.is_absolute() && fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

fs::path NvidiaSmiPath() {
  // An empty result is kept too: a driver library mapped after the first call is not noticed.
  static const fs::path found = [] {
    std::vector<fs::path> candidates = FixedNvidiaSmiLocations();
    std::ifstream maps("/proc/self/maps");
    std::ostringstream text;
    text << maps.rdbuf();
    const fs::path driver_dir = DriverDirectoryFromMaps(text.str());
    if (!driver_dir.empty()) candidates.push_back(driver_dir / "nvidia-smi");
    return FirstExecutable(candidates);
  }();
  return found;
}

NeuralCfaGpuTelemetry ParseNvidiaSmiLine(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t begin = 0;
  // `<=` lets a line ending in a comma still yield its empty last field. "45, 12.5, 300, 405,
  // P8\r" gives five fields, with the \r cut off as a separator.
  while (begin <= line.size() && fields.size() < 5) {
    const size_t end = line.find_first_of(",\n\r", begin);
    fields.push_back(line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  // A short line is filled up with empty fields, which read as unknown.
  fields.resize(5);

  NeuralCfaGpuTelemetry t;
  t.temperature_c = ParseLeading<int>(fields[0], -1);
  t.power_w = ParseLeading<double>(fields[1], -1.0);
  t.sm_clock_mhz = ParseLeading<int>(fields[2], -1);
  t.mem_clock_mhz = ParseLeading<int>(fields[3], -1);
  t.pstate = std::string(TrimBlanks(fields[4]));
  // Power or memory clock alone does not make the result available.
  t.available = t.temperature_c >= 0 || t.sm_clock_mhz >= 0 || !t.pstate.empty();
  return t;
}

NeuralCfaGpuTelemetry QueryGpuTelemetryWith(const fs::path& tool, std::chrono::milliseconds timeout) {
  if (tool.empty()) return {};
  const std::optional<std::string> line = RunToolFirstLine(tool, {kTelemetryQueryArg, kTelemetryFormatArg}, timeout);
  if (!line) return {};
  return ParseNvidiaSmiLine(*line);
}

}  // namespace orvane::neural_cfa

namespace orvane {

// Blocks the calling thread while the tool runs, for about kTelemetryTimeout at worst.
NeuralCfaGpuTelemetry QueryNeuralCfaGpuTelemetry() {
  return neural_cfa::QueryGpuTelemetryWith(neural_cfa::NvidiaSmiPath(), neural_cfa::kTelemetryTimeout);
}

}  // namespace orvane
