// libFuzzer target: a provider's reply body through every reader the Ark Responses driver
// applies to it (answer part, excerpt, the typed describe and score readers with usage and
// request id). Any crash, hang or sanitizer report is a fault; refusals are expected.

#include "service/provider_config/json_document.h"
#include "service/providers/volcengine_ark/reply.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::providers::volcengine_ark;
using orvane::cortex::service::provider_config::ProviderConfig;
using orvane::cortex::service::providers::http_util::Json;

ProviderConfig profile(bool whole_body_pointers) {
  ProviderConfig config;
  config.provider_id = "fuzz";
  config.response.usage_json_pointer = whole_body_pointers ? "" : "/usage";
  config.response.provider_request_id_json_pointer = whole_body_pointers ? "" : "/id";
  return config;
}

void read_reply(const ProviderConfig& config, const Json& reply) {
  (void)responses_output_text(reply);
  (void)ark_content_excerpt(reply);
  (void)parse_ark_understanding(config, reply, "m");
  (void)parse_ark_rating(config, reply, "m");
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
