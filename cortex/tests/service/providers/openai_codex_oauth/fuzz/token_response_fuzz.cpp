// libFuzzer target: a token endpoint reply read as the refresh reads it, against a previous
// profile with and without refresh and id tokens. Any crash, hang or sanitizer report is a
// fault; refusals are expected.

#include "service/provider_config/json_document.h"
#include "service/providers/openai_codex_oauth/token_profile.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::providers::openai_codex_oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply =
      provider_config::parse_json_document(text, provider_config::JsonErrorText::kind_and_position);
  if (!reply) return 0;
  const CodexTokenProfile full{"at", "acct", "rt", "h.eyJhY2NvdW50X2lkIjoiYSJ9.s", 5};
  const CodexTokenProfile bare{"at", "acct", std::nullopt, std::nullopt, std::nullopt};
  for (const std::uint64_t now : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto renewed = parse_token_response(full, *reply, now);
    if (renewed.ok()) (void)needs_refresh(renewed.value(), now);
    (void)parse_token_response(bare, *reply, now);
  }
  (void)token_profile_from_json(*reply);
  return 0;
}
