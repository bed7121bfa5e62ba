// libFuzzer target: model output through the recovery of its JSON answer (whole text, fenced
// block, embedded value), the strict-schema normalisation of whatever was found, and the
// excerpt and redaction helpers that show it in logs. Any crash, hang or sanitizer report is
// a fault; refusals are expected.

#include "service/providers/http_util/excerpts.h"
#include "service/providers/task/model_output.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace orvane::cortex::service::providers::http_util;
using namespace orvane::cortex::service::providers::task;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)excerpt(text, 220);
  (void)strip_code_fence(text);
  (void)extract_embedded_json(text);
  auto found = parse_model_json(text);
  if (!found.ok()) return 0;
  Json value = std::move(found.value());
  (void)excerpt_json(redact_reasoning(value), 1200);
  normalize_strict_schema(value);
  (void)compact_json(value);
  return 0;
}
