/*
 * Checks how a device text becomes an OrtDevice or an error message, using one table of accepted
 * texts and one of refused texts. An accepted text is parsed, compared with the expected device
 * and then turned back into a label, which is the normal form and not the input. A refused text
 * must give its whole message exactly, so the table also fixes which rule answers when several
 * could. Outer white space and letter case do not affect which device is chosen.
 */
#include "service/ort/ort_device.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::service::ort {
namespace {

// Ends the messages for unknown device values and unknown Core ML modes. Ordinal errors and the
// names "cuda" and "metal" have endings of their own.
constexpr const char* kExpected =
    "expected \"auto\", \"cpu\", \"directml\", \"dml\", \"directml:N\", \"dml:N\", \"coreml\", "
    "\"coreml:all\", \"coreml:cpuandgpu\", or \"coreml:cpuonly\" for ORT backend device";

struct ParsedCase {
  std::string text;
  OrtDevice device;
  std::string label;
};

TEST(OrtDevice, AcceptedTextsParseToTheirDeviceAndLabel) {
  // Ordinals are read as signed decimal numbers: "+3" gives 3, "-0" gives 0 and "007" gives 7. The
  // largest one accepted is 2147483647, the top of a signed 32-bit integer. A bare "dml" keeps the
  // label "directml", which stays distinct from "directml:0".
  const ParsedCase cases[] = {
      {"  Auto  ", OrtDevice::automatic(), "auto (DirectML preferred, CPU fallback)"},
      {"cpu", OrtDevice::cpu(), "cpu"},
      {"\u3000CPU\t\n", OrtDevice::cpu(), "cpu"},
      {"dml", OrtDevice::directml(), "directml"},
      {"DirectML", OrtDevice::directml(), "directml"},
      {"DML:2", OrtDevice::directml(2), "directml:2"},
      {"directml:+3", OrtDevice::directml(3), "directml:3"},
      {"directml:-0", OrtDevice::directml(0), "directml:0"},
      {"dml:007", OrtDevice::directml(7), "directml:7"},
      {"directml:2147483647", OrtDevice::directml(2147483647), "directml:2147483647"},
      {"coreml", OrtDevice::coreml(CoreMlMode::All), "coreml:all"},
      {"coreml:all", OrtDevice::coreml(CoreMlMode::All), "coreml:all"},
      {"CoreML:CpuAndGpu", OrtDevice::coreml(CoreMlMode::CpuAndGpu), "coreml:cpuandgpu"},
      {"CoreML:CPUOnly", OrtDevice::coreml(CoreMlMode::CpuOnly), "coreml:cpuonly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ort_device(c.text);
    // A failed row ends the whole test here, before the result is dereferenced, so later rows do
    // not run.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.device);
    EXPECT_EQ(ort_device_label(*parsed), c.label);
  }
}

struct RefusedCase {
  std::string text;
  std::string message;
};

TEST(OrtDevice, RefusedTextsGiveTheirMessage) {
  // Follows the quoted value for "cuda" and "metal", with or without an ordinal. The name before
  // the colon must match in full: "cudax" is treated as an unknown value instead.
  const std::string not_supported =
      " is not supported by the ORT backend; use \"directml\"/\"dml\" on Windows or \"cpu\"";
  const RefusedCase cases[] = {
      {"directml:", "missing directml device ordinal in \"directml:\""},
      {" dml: ", "missing directml device ordinal in \"dml:\""},
      {"directml:-1", "directml device ordinal must be >= 0 in \"directml:-1\""},
      {"DirectML:X1", "invalid directml device ordinal \"x1\" in \"DirectML:X1\""},
      {"directml:4294967296",
       "invalid directml device ordinal \"4294967296\" in \"directml:4294967296\""},
      {"directml:2147483648",
       "invalid directml device ordinal \"2147483648\" in \"directml:2147483648\""},
      {"dml:+-1", "invalid directml device ordinal \"+-1\" in \"dml:+-1\""},
      {"dml:+", "invalid directml device ordinal \"+\" in \"dml:+\""},
      {"directml: 1", "invalid directml device ordinal \" 1\" in \"directml: 1\""},
      {"coreml:gpu", std::string("unsupported Core ML mode in \"coreml:gpu\", ") + kExpected},
      {"cuda", "ORVANE_CORTEX_DEVICE=\"cuda\"" + not_supported},
      {"CUDA:0", "ORVANE_CORTEX_DEVICE=\"CUDA:0\"" + not_supported},
      {"metal", "ORVANE_CORTEX_DEVICE=\"metal\"" + not_supported},
      {"metal:1", "ORVANE_CORTEX_DEVICE=\"metal:1\"" + not_supported},
      {"cudax", std::string("unsupported ORVANE_CORTEX_DEVICE value \"cudax\", ") + kExpected},
      {"metals", std::string("unsupported ORVANE_CORTEX_DEVICE value \"metals\", ") + kExpected},
      {"", std::string("unsupported ORVANE_CORTEX_DEVICE value \"\", ") + kExpected},
      {"  \t ", std::string("unsupported ORVANE_CORTEX_DEVICE value \"\", ") + kExpected},
      {"gp\"u\\",
       std::string("unsupported ORVANE_CORTEX_DEVICE value \"gp\\\"u\\\\\", ") + kExpected},
      {"g\x01pu\nx",
       std::string("unsupported ORVANE_CORTEX_DEVICE value \"g\\u{1}pu\\nx\", ") + kExpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ort_device(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::ort
