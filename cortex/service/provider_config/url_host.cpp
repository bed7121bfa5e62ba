#include "service/provider_config/url_host.h"

#include "base/unicode_text.h"
#include "service/provider_config/url_percent_encoding.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace orvane::cortex::service::provider_config {

namespace {

const std::string kInvalidIpv4 = "invalid IPv4 address";
const std::string kInvalidIpv6 = "invalid IPv6 address";
const std::string kInvalidDomainCharacter = "invalid domain character";
const std::string kInvalidDomain = "invalid international domain name";

bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    parts.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One dotted part: decimal, 0x hexadecimal or 0 octal. Values beyond 32 bits saturate, which
// every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

base::Expected<Host, std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return base::unexpected(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return base::unexpected(kInvalidIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return base::unexpected(kInvalidIpv4);
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return base::unexpected(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  Host host;
  host.kind = Host::Kind::Ipv4;
  host.ipv4 = static_cast<std::uint32_t>(address);
  return host;
}

base::Expected<Host, std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  const auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
  const auto hex = [](int c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const auto failure = [] { return base::unexpected(kInvalidIpv6); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return failure();
    if (at(p) == ':') {
      if (compress) return failure();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return failure();
      p -= length;
      if (piece > 6) return failure();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return failure();
          }
        }
        if (!is_digit(at(p))) return failure();
        while (is_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure();
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return failure();
    } else if (at(p) != -1) {
      return failure();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure();
  }
  Host host;
  host.kind = Host::Kind::Ipv6;
  host.ipv6 = address;
  return host;
}

base::Expected<Host, std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
      return base::unexpected(kInvalidDomainCharacter);
  }
  Host host;
  host.kind = Host::Kind::Opaque;
  percent_encode(input, EncodeSet::C0Control, host.text);
  return host;
}

bool needs_idna(std::string_view domain) {
  for (const char c : domain) {
    if (static_cast<unsigned char>(c) > 0x7F) return true;
  }
  for (const auto label : split_dots(domain)) {
    if (label.size() >= 4 && base::text::ascii_lowercase(label.substr(0, 4)) == "xn--") return true;
  }
  return false;
}

// International names through UTS #46 processing, non-transitional, bidi and joiner rules on,
// hyphen and DNS length rules off.
base::Expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_idna(domain)) return base::text::ascii_lowercase(domain);
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return base::unexpected(kInvalidDomain);
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const auto length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return base::unexpected(kInvalidDomain);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const auto digit = (address[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace

std::string Host::serialize() const {
  switch (kind) {
    case Kind::Ipv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
             std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
    case Kind::Ipv6: return "[" + ipv6_text(ipv6) + "]";
    case Kind::Domain:
    case Kind::Opaque:
    case Kind::Empty: break;
  }
  return text;
}

base::Expected<Host, std::string> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return base::unexpected(kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = percent_decode(input);
  if (!base::text::is_valid_utf8(domain)) return base::unexpected(kInvalidDomain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return base::unexpected(std::move(ascii).error());
  if (ascii->empty()) return base::unexpected(std::string("empty host"));
  for (const char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
      return base::unexpected(kInvalidDomainCharacter);
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  Host host;
  host.kind = Host::Kind::Domain;
  host.text = std::move(*ascii);
  return host;
}

}  // namespace orvane::cortex::service::provider_config
