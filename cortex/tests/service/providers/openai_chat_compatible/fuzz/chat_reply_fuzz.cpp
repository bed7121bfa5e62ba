// libFuzzer target: a provider's reply body through every reader the chat-compatible driver
// applies to it (answer place, call arguments, excerpts, output ceiling, the typed parsers,
// batch results) and the shared reply fields (usage, request id, model list). Any crash, hang
// or sanitizer report is a fault; refusals are expected.

#include "service/provider_config/json_document.h"
#include "service/providers/http_util/reply_fields.h"
#include "service/providers/openai_chat_compatible/reply.h"
#include "service/providers/openai_chat_compatible/request.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::providers;
using namespace orvane::cortex::service::providers::openai_chat_compatible;
using orvane::cortex::service::provider_config::ProviderConfig;
using orvane::cortex::service::providers::http_util::Json;

ProviderConfig profile(bool custom_pointers) {
  ProviderConfig config;
  config.provider_id = "fuzz";
  config.response.usage_json_pointer = "/usage";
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
  (void)chat_content(config, reply);
  (void)content_excerpt(config, reply);
  (void)check_output_ceiling(config, reply);
  (void)parse_understanding(config, reply, "m", "r");
  (void)parse_rating(config, reply, "m", "r");
  (void)parse_analysis(config, reply, "m", "r", {true, true});
  (void)parse_analysis(config, reply, "m", "r", {false, true});
  const std::array<std::uint64_t, 3> pending = {0, 1, 2};
  (void)parse_batch_results(config, reply, "m", "r", 3, pending, {true, true});
  (void)http_util::provider_request_id({}, reply, std::nullopt,
                                       config.response.provider_request_id_json_pointer);
  (void)http_util::read_usage(&reply);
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
