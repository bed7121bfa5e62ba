// libFuzzer target: a provider's reply body through every reader the Ark Responses driver
// applies to it, through its own dialect (answer part, excerpt, the stamp with usage and
// request id) and the shared describe and score readers. Any crash, hang or sanitizer report
// is a fault; refusals are expected.

#include "service/provider_config/json_document.h"
#include "service/providers/task/answer_reading.h"
#include "service/providers/volcengine_ark/dialect.h"
#include "service/providers/volcengine_ark/reply.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::providers;
using orvane::cortex::service::provider_config::ProviderConfig;
using orvane::cortex::service::providers::http_util::Json;

// The dialect only reads replies here; nothing is ever sent.
class NoClient final : public http_util::HttpClient {
 public:
  asio::awaitable<
      orvane::cortex::base::Expected<http_util::HttpResponse, http_util::TransportError>>
  send(http_util::HttpRequest) override {
    co_return orvane::cortex::base::unexpected(http_util::TransportError{});
  }
};

ProviderConfig profile(bool whole_body_pointers) {
  ProviderConfig config;
  config.provider_id = "fuzz";
  config.response.usage_json_pointer = whole_body_pointers ? "" : "/usage";
  config.response.provider_request_id_json_pointer = whole_body_pointers ? "" : "/id";
  return config;
}

void read_reply(const ProviderConfig& config, const Json& body) {
  NoClient client;
  const volcengine_ark::ArkDialect dialect(config, client);
  (void)volcengine_ark::responses_output_text(body);
  (void)dialect.content_excerpt(body);
  const auto stamp = dialect.stamp({{}, body}, "m");
  auto answer = dialect.answer(body, image_analysis::kUnderstandingContractName);
  if (!answer.ok()) return;
  (void)task::read_understanding(answer.value(), stamp);
  (void)task::read_rating(answer.value(), stamp);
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
