// libFuzzer target: a provider's reply body read the way the task flow reads it through the
// chat-compatible dialect (output ceiling, answer place and call arguments, excerpt, the stamp
// with usage and request id, the shared readers of every task and the batch), with the
// profile's default and custom pointers, and the model list. Any crash, hang or sanitizer
// report is a fault; refusals are expected.

#include "service/provider_config/json_document.h"
#include "service/providers/http_util/reply_fields.h"
#include "service/providers/openai_chat_compatible/dialect.h"
#include "tests/service/providers/dialect_reading.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::providers;
using orvane::cortex::service::provider_config::ProviderConfig;
using orvane::cortex::service::providers::http_util::Json;

ProviderConfig profile(bool custom_pointers) {
  ProviderConfig config;
  config.provider_id = "fuzz";
  config.response.usage_json_pointer = "/usage";
  config.response.provider_request_id_header = "x-request-id";
  if (custom_pointers) {
    config.response.content_json_pointer = "";
    config.response.provider_request_id_json_pointer = "/id";
    config.models_response.data_json_pointer = "/models";
    config.models_response.id_json_pointer = "/meta/id";
    config.models_response.display_name_json_pointer = "/meta/name";
  }
  return config;
}

void read_reply(const ProviderConfig& config, const Json& reply) {
  test_support::NoClient client;
  const openai_chat_compatible::ChatDialect dialect(config, client);
  test_support::read_every_way(dialect, reply);
  (void)http_util::parse_discovered_models(reply, config.models_response, "fuzz",
                                           "OpenAI-compatible");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply = provider_config::parse_json_document(text);
  if (!reply) return 0;
  read_reply(profile(false), *reply);
  read_reply(profile(true), *reply);
  return 0;
}
