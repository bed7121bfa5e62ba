#include "service/providers/http_util/http_client.h"

#include <algorithm>
#include <charconv>

namespace orvane::cortex::service::providers::http_util {

namespace {

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (same_ascii_case_insensitive(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> declared_length(const HeaderMap& headers) {
  const auto value = headers.first("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace orvane::cortex::service::providers::http_util
