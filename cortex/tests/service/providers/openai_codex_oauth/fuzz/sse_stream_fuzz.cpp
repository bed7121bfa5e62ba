// libFuzzer target: a response body through the event-stream reader, cut into chunks at the
// sizes the first bytes choose, then the final response read the way the task flow reads it
// through the Codex dialect (output text and its JSON, the stamp, the analysis and batch
// readers of every task). Any crash, hang or sanitizer report is a fault; refusals are
// expected.

#include "service/providers/openai_codex_oauth/dialect.h"
#include "service/providers/openai_codex_oauth/sse_stream.h"
#include "tests/service/providers/dialect_reading.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::providers;
using namespace orvane::cortex::service::providers::openai_codex_oauth;
using orvane::cortex::service::providers::http_util::Json;

const CodexDialect& dialect() {
  static test_support::NoClient client;
  static const provider_config::ProviderConfig profile = [] {
    provider_config::ProviderConfig config;
    config.provider_id = "fuzz";
    config.response.usage_json_pointer = "/usage";
    return config;
  }();
  static const CodexDialect reader(profile, client, builtin_codex_oauth_settings());
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so events fall across chunk borders differently.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  CodexStreamReader reader;
  std::optional<image_analysis::ProviderResult<Json>> end;
  for (std::size_t at = 0; at < body.size() && !end; at += chunk)
    end = reader.push(body.substr(at, chunk));
  const auto final_value = end ? std::move(*end) : reader.finish();
  if (!final_value.ok()) return 0;
  test_support::read_every_way(dialect(), final_value.value());
  return 0;
}
