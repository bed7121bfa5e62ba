/*
 * Cuts the payload out of a dotted token, decodes it and picks single claims from it. expiry_claim
 * and account_id_from_claims both go through jwt_claims, so each call decodes the token anew and
 * no state is kept. Any failure, from a missing dot to a claim of the wrong type, ends as an empty
 * optional: a caller cannot tell a malformed token from one that lacks the claim.
 */
#include "service/providers/openai_codex_oauth/jwt_claims.h"

#include "service/provider_config/json_document.h"

#include <array>

namespace orvane::cortex::service::providers::openai_codex_oauth {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet, built at compile time: 'A' gives 0, '_' gives 63, and -1 marks each
// byte outside the alphabet, "=" included.
constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecoding = decoding_table();

// The result points into `object`, which must outlive it. An empty string counts as absent, so the
// caller goes on to its next candidate.
const Json* string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return nullptr;
  return &*found;
}

}  // namespace

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  // The library keeps unsigned and signed integers apart, so both forms are tried. A float such as
  // 1.0 is refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> base64url_decode_strict(std::string_view text) {
  // Two characters carry one byte and three carry two, but a single left-over character has only 6
  // bits.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : text) {
    const std::int8_t value = kDecoding[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // Only the low `pending` bits still count; older ones shift out at the top. "TQ" gives 19 and
    // 16, so bits is 1232: the byte is 1232 >> 4 = 77, 'M', and the 4 left-over bits are zero.
    // "TR" leaves 1 and is refused.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  // Leftover bits of the last character must be zero, or two encodings would read the same.
  if ((bits & ((1u << pending) - 1)) != 0) return std::nullopt;
  return bytes;
}

std::string base64url_encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      text.push_back(kAlphabet[(bits >> pending) & 0x3F]);
    }
  }
  // Fills the last character with zero bits, as the strict decoder demands: 'M' (77) leaves 2 bits
  // and ends in 'Q'.
  if (pending > 0) text.push_back(kAlphabet[(bits << (6 - pending)) & 0x3F]);
  return text;
}

std::optional<Json> jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The first segment and whatever follows the second dot are not looked at.
  const auto payload = base64url_decode_strict(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = provider_config::parse_json_document(
      *payload, provider_config::JsonErrorText::kind_and_position);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

std::optional<std::uint64_t> expiry_claim(std::string_view token) {
  const auto claims = jwt_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  const auto exp = claims->find("exp");
  if (exp == claims->end()) return std::nullopt;
  return non_negative_integer(*exp);
}

std::optional<std::string> account_id_from_claims(std::string_view token) {
  const auto claims = jwt_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  const auto auth = claims->find(kAuthClaim);
  if (auth != claims->end()) {
    if (const Json* id = string_member(*auth, "chatgpt_account_id")) return id->get<std::string>();
  }
  // Also reached when the auth claim is there but holds no usable id.
  for (const std::string_view name : {"account_id", "accountId", "chatgpt_account_id"}) {
    if (const Json* id = string_member(*claims, name)) return id->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
