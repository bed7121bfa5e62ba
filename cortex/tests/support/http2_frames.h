#pragma once

// HTTP/2 frames written by hand, for the tests' own HTTP/2 peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cortex::testing::http2 {

// Frame types and flags.
enum : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9
};
enum : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };
// Settings.
enum : std::uint16_t { kMaxStreamsSetting = 0x3, kInitialWindowSetting = 0x4 };

// Big-endian 32 bits at `at`.
inline std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<unsigned char>(bytes[at + 3]);
}

inline void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// The 9-byte frame header and the payload.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         const std::string& payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put_u32(out, stream);
  return out + payload;
}

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

// The first whole frame of `in`, taken off it; nothing while it is still incomplete.
inline std::optional<Frame> take_frame(std::string& in) {
  if (in.size() < 9) return std::nullopt;
  const std::size_t length = read_u32(in, 0) >> 8;
  if (in.size() < 9 + length) return std::nullopt;
  Frame taken{static_cast<std::uint8_t>(in[3]), static_cast<std::uint8_t>(in[4]),
              read_u32(in, 5) & 0x7fffffffu, in.substr(9, length)};
  in.erase(0, 9 + length);
  return taken;
}

// What a client sends first: the preface and its SETTINGS frame (none set).
inline std::string client_opening() {
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, "");
}

// An HPACK string or integer with a 7-bit prefix, never Huffman-coded.
inline void put_hpack_string(std::string& out, const std::string& text) {
  std::size_t length = text.size();
  if (length < 127) {
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(0x7f);
    for (length -= 127; length >= 128; length >>= 7)
      out.push_back(static_cast<char>(length % 128 + 128));
    out.push_back(static_cast<char>(length));
  }
  out += text;
}

// The header block of a gRPC call on `path`, every header a literal, then `more`.
inline std::string request_headers(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& more = {}) {
  std::vector<std::pair<std::string, std::string>> headers = {{":method", "POST"},
                                                              {":scheme", "http"},
                                                              {":path", path},
                                                              {":authority", "127.0.0.1"},
                                                              {"content-type", "application/grpc"},
                                                              {"te", "trailers"}};
  headers.insert(headers.end(), more.begin(), more.end());
  std::string block;
  for (const auto& [name, value] : headers) {
    block.push_back(0);  // literal without indexing, new name
    put_hpack_string(block, name);
    put_hpack_string(block, value);
  }
  return block;
}

// A connected TCP socket to 127.0.0.1:port without Nagle's delay, or -1.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace orvane::cortex::testing::http2
