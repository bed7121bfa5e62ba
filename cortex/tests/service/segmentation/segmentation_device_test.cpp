/*
 * Checks which device texts are accepted and which are refused, running each text through both
 * parse_segmentation_device and OrtSegmentationBackend::open_device. Both entry points must agree:
 * an accepted text gives the expected adapter, label and backend name, and a refused one gives the
 * same message from each.
 */
#include "service/segmentation/segmentation_device.h"
#include "service/segmentation/ort_backend.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::segmentation {
namespace {

TEST(SegmentationDevice, AcceptedTextsOpenTheirDevice) {
  struct Case {
    std::string text;
    const char* label;
    const char* backend;
    std::int32_t adapter;
  };
  // Surrounding whitespace, including the no-break space, and letter case are ignored, and an
  // empty text selects directml:0. The index may carry a sign as long as its value is not
  // negative, so "+2" becomes label "directml:2" and "-0" becomes "directml:0". The largest
  // accepted index shown, 2147483647, is the int32 maximum.
  const std::vector<Case> cases{
      {"", "directml:0", "onnxruntime-directml", 0},
      {" DirectML ", "directml:0", "onnxruntime-directml", 0},
      {"directml:0", "directml:0", "onnxruntime-directml", 0},
      {"directml:+2", "directml:2", "onnxruntime-directml", 2},
      {"DIRECTML:-0", "directml:0", "onnxruntime-directml", 0},
      {"\u00a0directml:2147483647\t", "directml:2147483647", "onnxruntime-directml", 2147483647},
      {"CPU", "cpu", "onnxruntime-cpu", 0},
      {"\tcpu\n", "cpu", "onnxruntime-cpu", 0},
  };
  const OrtSegmentationBackend backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto choice = parse_segmentation_device(c.text);
    ASSERT_TRUE(choice.ok()) << choice.error().message;
    EXPECT_EQ(choice->adapter_index, c.adapter);
    auto device = backend.open_device(c.text);
    // Opening must succeed even for index 2147483647, so it cannot depend on such an adapter being
    // present.
    ASSERT_TRUE(device.ok());
    EXPECT_EQ((*device)->device_label(), c.label);
    EXPECT_EQ((*device)->backend_name(), c.backend);
  }
}

TEST(SegmentationDevice, RefusedTextsAreQuotedAsGiven) {
  const std::string unsupported = " is not supported; use \"directml\", \"directml:N\", or \"cpu\"";
  const std::string bad_index = " has an invalid DirectML adapter index";
  struct Case {
    std::string text;
    std::string message;
  };
  // The message quotes the text before trimming or lowercasing, with quotes, backslashes and
  // newlines escaped. A text that has the "directml:" prefix fails on its index, while "directml0"
  // lacks the colon and counts as an unsupported device. The index errors cover empty, negative,
  // non-numeric and overflowing values, and a space after the colon.
  const std::vector<Case> cases{
      {"dml", "segmentation device \"dml\"" + unsupported},
      {" Auto ", "segmentation device \" Auto \"" + unsupported},
      {"coreml", "segmentation device \"coreml\"" + unsupported},
      {"directml0", "segmentation device \"directml0\"" + unsupported},
      {"cpu:0", "segmentation device \"cpu:0\"" + unsupported},
      {"say \"hi\"\\\n", "segmentation device \"say \\\"hi\\\"\\\\\\n\"" + unsupported},
      {"directml:", "segmentation device \"directml:\"" + bad_index},
      {"directml:-1", "segmentation device \"directml:-1\"" + bad_index},
      {"DirectML:one", "segmentation device \"DirectML:one\"" + bad_index},
      {"directml:99999999999", "segmentation device \"directml:99999999999\"" + bad_index},
      {"directml: 1", "segmentation device \"directml: 1\"" + bad_index},
  };
  const OrtSegmentationBackend backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto choice = parse_segmentation_device(c.text);
    ASSERT_FALSE(choice.ok());
    EXPECT_EQ(choice.error().message, c.message);
    auto device = backend.open_device(c.text);
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().message, c.message);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
