// libFuzzer target: a provider's reply body through every reader the Anthropic Messages
// driver applies to it (tool input and text fallback, content excerpt, the typed readers, the
// batch answer, the model-list cursor) and the shared reply fields. Any crash, hang or
// sanitizer report is a fault; refusals are expected.

#include "service/provider_config/json_document.h"
#include "service/providers/anthropic_messages/model_pages.h"
#include "service/providers/anthropic_messages/reply.h"
#include "service/providers/http_util/reply_fields.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::providers;
using namespace orvane::cortex::service::providers::anthropic_messages;
using orvane::cortex::service::providers::http_util::Json;

void read_reply(const Json& reply) {
  const task::ReplyStamp stamp{"m", "r", http_util::read_usage(&reply)};
  for (const std::string_view tool :
       {"orvane_image_understanding", "orvane_image_rating", "orvane_image_analysis_flat"}) {
    auto answer = tool_answer(reply, tool);
    if (!answer.ok()) continue;
    (void)task::read_understanding(answer.value(), stamp);
    (void)task::read_rating(answer.value(), stamp);
    (void)task::parse_flat_analysis(answer.value(), stamp, {true, true});
    (void)task::parse_flat_analysis(answer.value(), stamp, {false, true});
  }
  (void)provider_content(reply);
  const std::array<std::uint64_t, 3> pending = {0, 1, 2};
  (void)sort_batch_reply(reply, stamp, 3, pending, {true, true});
  (void)sort_batch_reply(reply, stamp, 3, pending, {true, false});
  provider_config::ModelListResponseConfig list;
  auto models = http_util::parse_discovered_models(reply, list, "fuzz", "Anthropic-compatible");
  if (models.ok()) {
    if (auto cursor = next_cursor(reply, models.value()))
      (void)model_page_url("https://h/v1/models", cursor);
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
