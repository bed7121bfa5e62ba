// libFuzzer target: a provider's reply body read the way the task flow reads it through the
// Ark Responses dialect (answer part, excerpt, the stamp with usage and request id, the shared
// readers of every task). Any crash, hang or sanitizer report is a fault; refusals are
// expected.

#include "service/provider_config/json_document.h"
#include "service/providers/volcengine_ark/dialect.h"
#include "service/providers/volcengine_ark/reply.h"
#include "tests/service/providers/dialect_reading.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::providers;
using orvane::cortex::service::provider_config::ProviderConfig;
using orvane::cortex::service::providers::http_util::Json;

ProviderConfig profile(bool whole_body_pointers) {
  ProviderConfig config;
  config.provider_id = "fuzz";
  config.response.usage_json_pointer = whole_body_pointers ? "" : "/usage";
  config.response.provider_request_id_json_pointer = whole_body_pointers ? "" : "/id";
  return config;
}

void read_reply(const ProviderConfig& config, const Json& body) {
  test_support::NoClient client;
  const volcengine_ark::ArkDialect dialect(config, client);
  (void)volcengine_ark::responses_output_text(body);
  test_support::read_every_way(dialect, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply = provider_config::parse_json_document(text);
  if (!reply) return 0;
  for (const bool whole_body_pointers : {false, true})
    read_reply(profile(whole_body_pointers), *reply);
  return 0;
}
