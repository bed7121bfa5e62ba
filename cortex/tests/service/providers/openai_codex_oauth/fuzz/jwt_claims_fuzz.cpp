// libFuzzer target: the input as a token (claims, account id, expiry, the base64url reader)
// and as a credential text. Any crash, hang or sanitizer report is a fault.

#include "service/providers/openai_codex_oauth/jwt_claims.h"
#include "service/providers/openai_codex_oauth/token_profile.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace orvane::cortex::service::providers::openai_codex_oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)jwt_claims(text);
  (void)account_id_from_claims(text);
  (void)expiry_claim(text);
  if (const auto decoded = base64url_decode_strict(text)) {
    // What decodes must encode back to the same text.
    if (base64url_encode(*decoded) != text) __builtin_trap();
  }
  const auto profile = parse_token_profile(text);
  if (profile.ok()) (void)needs_refresh(profile.value(), 1700000000);
  return 0;
}
