// libFuzzer target: a provider's reply body read the way the task flow reads it through the
// Anthropic Messages dialect (tool input and text fallback, content excerpt, the stamp, the
// shared readers of every task and the batch), and the model-list cursor. Any crash, hang or
// sanitizer report is a fault; refusals are expected.

#include "service/provider_config/json_document.h"
#include "service/providers/anthropic_messages/dialect.h"
#include "service/providers/anthropic_messages/model_pages.h"
#include "service/providers/http_util/reply_fields.h"
#include "tests/service/providers/dialect_reading.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::providers;
using orvane::cortex::service::providers::http_util::Json;

const anthropic_messages::AnthropicDialect& dialect() {
  static test_support::NoClient client;
  static const provider_config::ProviderConfig profile = [] {
    provider_config::ProviderConfig config;
    config.provider_id = "fuzz";
    config.response.usage_json_pointer = "/usage";
    config.response.provider_request_id_json_pointer = "/id";
    return config;
  }();
  static const anthropic_messages::AnthropicDialect reader(profile, client);
  return reader;
}

void read_reply(const Json& reply) {
  test_support::read_every_way(dialect(), reply);
  provider_config::ModelListResponseConfig list;
  auto models = http_util::parse_discovered_models(reply, list, "fuzz", "Anthropic-compatible");
  if (models.ok()) {
    if (auto cursor = anthropic_messages::next_cursor(reply, models.value()))
      (void)anthropic_messages::model_page_url("https://h/v1/models", cursor);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply = provider_config::parse_json_document(text);
  if (!reply) return 0;
  read_reply(*reply);
  return 0;
}
