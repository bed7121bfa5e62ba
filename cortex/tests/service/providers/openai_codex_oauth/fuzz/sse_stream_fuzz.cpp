// libFuzzer target: a response body through the event-stream reader, cut into chunks at the
// sizes the first bytes choose, then the final response through the output readers. Any
// crash, hang or sanitizer report is a fault; refusals are expected.

#include "service/providers/openai_codex_oauth/reply.h"
#include "service/providers/openai_codex_oauth/sse_stream.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace codex = orvane::cortex::service::providers::openai_codex_oauth;
using namespace orvane::cortex::service::providers::openai_codex_oauth;
using orvane::cortex::service::providers::http_util::Json;
using orvane::cortex::service::providers::task::ReplyStamp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so events fall across chunk borders differently.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  CodexStreamReader reader;
  std::optional<orvane::cortex::service::image_analysis::ProviderResult<Json>> end;
  for (std::size_t at = 0; at < body.size() && !end; at += chunk)
    end = reader.push(body.substr(at, chunk));
  const auto final_value = end ? std::move(*end) : reader.finish();
  if (!final_value.ok()) return 0;
  const ReplyStamp stamp{"m", "r", {}};
  (void)codex_output_text(final_value.value());
  (void)parse_understanding(final_value.value(), stamp);
  (void)parse_rating(final_value.value(), stamp);
  (void)codex::parse_flat_analysis(final_value.value(), stamp, {true, true});
  (void)parse_batch_results(final_value.value(), stamp, 3, {true, false});
  return 0;
}
