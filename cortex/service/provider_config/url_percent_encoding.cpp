#include "service/provider_config/url_percent_encoding.h"

#include "base/unicode_text.h"

namespace orvane::cortex::service::provider_config {

namespace {

bool in_query_set(unsigned char b) {
  return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}

bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}

bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= '^') || b == '|';
}

}  // namespace

bool is_hex_digit(char c) { return base::text::hex_digit_value(c) >= 0; }

bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query: return in_query_set(b);
    case EncodeSet::SpecialQuery: return in_query_set(b) || b == '\'';
    case EncodeSet::Path: return in_path_set(b);
    case EncodeSet::Userinfo: return in_userinfo_set(b);
    case EncodeSet::Component:
      return in_userinfo_set(b) || (b >= '$' && b <= '&') || b == '+' || b == ',';
  }
  return true;
}

void percent_encode(std::string_view bytes, EncodeSet set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!in_encode_set(b, set)) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
        is_hex_digit(text[i + 2])) {
      out += static_cast<char>(base::text::hex_digit_value(text[i + 1]) * 16 +
                               base::text::hex_digit_value(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace orvane::cortex::service::provider_config
