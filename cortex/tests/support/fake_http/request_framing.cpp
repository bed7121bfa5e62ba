#include "tests/support/fake_http/request_framing.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace orvane::cortex::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Where a chunked body that starts at `at` ends (after its last chunk and its trailer lines),
// or nothing when it has not all arrived.
std::optional<std::size_t> chunked_end(std::string_view sent, std::size_t at) {
  while (true) {
    const auto line_end = sent.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::size_t size = std::stoul(std::string(sent.substr(at, line_end - at)), nullptr, 16);
    at = line_end + 2;
    if (size == 0) break;
    at += size + 2;
    if (at > sent.size()) return std::nullopt;
  }
  while (true) {  // trailer lines up to an empty one
    const auto line_end = sent.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    const bool empty = line_end == at;
    at = line_end + 2;
    if (empty) return at;
  }
}

}  // namespace

std::optional<ParsedRequest> parse_request(std::string_view sent, std::size_t from) {
  const auto head_end = sent.find("\r\n\r\n", from);
  if (head_end == std::string_view::npos) return std::nullopt;
  ParsedRequest request;
  std::string_view head = sent.substr(from, head_end - from);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));  // the request line
  std::optional<std::size_t> length;
  bool chunked = false;
  while (!head.empty()) {
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    request.headers.emplace_back(name, value);
    if (same_name(name, "Content-Length")) length = std::stoull(std::string(value));
    if (same_name(name, "Transfer-Encoding") && same_name(value, "chunked")) chunked = true;
  }
  const std::size_t body = head_end + 4;
  if (chunked) {
    const auto end = chunked_end(sent, body);
    if (!end) return std::nullopt;
    request.end = *end;
  } else {
    request.end = body + length.value_or(0);
    if (request.end > sent.size()) return std::nullopt;
  }
  return request;
}

void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace orvane::cortex::testing
