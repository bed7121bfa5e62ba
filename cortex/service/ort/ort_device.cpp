/*
 * Turns a device text from the configuration into an OrtDevice, and an OrtDevice into its label.
 * Parsing trims and lower-cases the text, tries the exact names, then the DirectML prefixes that
 * carry an ordinal, and only then picks the error that fits best. Nothing here asks whether the
 * machine has the device; that shows when a session registers its providers.
 */
#include "service/ort/ort_device.h"
#include "base/unicode_text.h"

#include "base/text_format.h"

#include <fmt/format.h>
#include <charconv>

namespace orvane::cortex::service::ort {
namespace {

constexpr std::string_view kExpectedDevices =
    "expected \"auto\", \"cpu\", \"directml\", \"dml\", \"directml:N\", \"dml:N\", \"coreml\", "
    "\"coreml:all\", \"coreml:cpuandgpu\", or \"coreml:cpuonly\" for ORT backend device";

// Takes the text after the colon: "dml:1" gives adapter 1, "dml:" is a missing ordinal, and
// "dml:1x" or "dml: 1" is an invalid one, since inner spaces are not trimmed.
base::Result<OrtDevice> parse_directml_ordinal(std::string_view rest, const std::string& quoted) {
  if (rest.empty()) {
    return base::make_error(fmt::format("missing directml device ordinal in {}", quoted));
  }
  const auto ordinal = parse_decimal_i32(rest);
  if (!ordinal) {
    return base::make_error(
        fmt::format("invalid directml device ordinal {} in {}", base::quote_literal(rest), quoted));
  }
  // The parser accepts a minus sign, so OrtDevice's rule that an ordinal is never negative is
  // enforced here.
  if (*ordinal < 0) {
    return base::make_error(fmt::format("directml device ordinal must be >= 0 in {}", quoted));
  }
  return OrtDevice::directml(*ordinal);
}

}  // namespace

std::optional<std::int32_t> parse_decimal_i32(std::string_view text) {
  // std::from_chars takes a leading '-' but no '+', so the plus is removed by hand. Without the
  // check for a following '-', "+-5" would then read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // from_chars stops at the first character it cannot use, so ptr must have reached the end: "12x"
  // is refused, and 2147483648 fails through ec as out of range.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

base::Result<OrtDevice> parse_ort_device(std::string_view text) {
  const std::string_view trimmed = base::text::trim_unicode_whitespace(text);
  const std::string lower = base::text::ascii_lowercase(trimmed);
  // Quoted from the trimmed text, not the lower-cased one, so errors show the user's own spelling.
  const std::string quoted = base::quote_literal(trimmed);

  if (lower == "cpu") return OrtDevice::cpu();
  if (lower == "auto") return OrtDevice::automatic();
  if (lower == "dml" || lower == "directml") return OrtDevice::directml();
  if (lower == "coreml" || lower == "coreml:all") return OrtDevice::coreml(CoreMlMode::All);
  if (lower == "coreml:cpuandgpu") return OrtDevice::coreml(CoreMlMode::CpuAndGpu);
  if (lower == "coreml:cpuonly") return OrtDevice::coreml(CoreMlMode::CpuOnly);

  for (std::string_view prefix : {"directml:", "dml:"}) {
    if (lower.starts_with(prefix)) {
      return parse_directml_ordinal(std::string_view(lower).substr(prefix.size()), quoted);
    }
  }
  // The valid modes have returned above, so this catches only the others, such as "coreml:gpu" or
  // a bare "coreml:".
  if (lower.starts_with("coreml:")) {
    return base::make_error(
        fmt::format("unsupported Core ML mode in {}, {}", quoted, kExpectedDevices));
  }
  if (lower == "cuda" || lower == "metal" || lower.starts_with("cuda:") ||
      lower.starts_with("metal:")) {
    return base::make_error(fmt::format(
        "ORVANE_CORTEX_DEVICE={} is not supported by the ORT backend; use \"directml\"/\"dml\" "
        "on Windows or \"cpu\"",
        quoted));
  }
  return base::make_error(
      fmt::format("unsupported ORVANE_CORTEX_DEVICE value {}, {}", quoted, kExpectedDevices));
}

std::string ort_device_label(const OrtDevice& device) {
  switch (device.kind) {
    case OrtDevice::Kind::Auto: return "auto (DirectML preferred, CPU fallback)";
    case OrtDevice::Kind::Cpu: return "cpu";
    case OrtDevice::Kind::DirectMl:
      return device.ordinal ? fmt::format("directml:{}", *device.ordinal) : "directml";
    case OrtDevice::Kind::CoreMl:
      switch (device.coreml_mode) {
        case CoreMlMode::All: return "coreml:all";
        case CoreMlMode::CpuAndGpu: return "coreml:cpuandgpu";
        case CoreMlMode::CpuOnly: return "coreml:cpuonly";
      }
  }
  // Reached only if an enum holds a value outside its enumerators.
  return "cpu";
}

}  // namespace orvane::cortex::service::ort
