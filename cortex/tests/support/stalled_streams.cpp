#include "tests/support/stalled_streams.h"

#include "tests/support/http2_frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace orvane::cortex::testing {
namespace {

using namespace http2;  // frames, their types and flags

enum : std::uint16_t { kMaxStreamsSetting = 0x3, kInitialWindowSetting = 0x4 };
constexpr std::int64_t kDefaultWindow = 65535;
constexpr std::size_t kMaxFrame = 16384;  // every peer accepts this frame size

// An HPACK string or integer with a 7-bit prefix, never Huffman-coded.
void put_hpack_string(std::string& out, const std::string& text) {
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

std::string request_headers(const std::string& path) {
  std::string block;
  const std::pair<std::string, std::string> headers[] = {{":method", "POST"},
                                                         {":scheme", "http"},
                                                         {":path", path},
                                                         {":authority", "127.0.0.1"},
                                                         {"content-type", "application/grpc"},
                                                         {"te", "trailers"}};
  for (const auto& [name, value] : headers) {
    block.push_back(0);  // literal without indexing, new name
    put_hpack_string(block, name);
    put_hpack_string(block, value);
  }
  return block;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StalledStreams::StalledStreams(int port, std::string path, int streams, std::uint32_t message_bytes)
    : path_(std::move(path)), streams_(streams), message_bytes_(message_bytes) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  thread_ = std::thread([this] { run(); });
}

StalledStreams::~StalledStreams() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void StalledStreams::run() {
  struct Stream {
    std::int64_t window = kDefaultWindow;
    std::uint64_t unsent = 0;  // body bytes still to send, the last one never is
    bool ended = false;
  };
  std::map<std::uint32_t, Stream> streams;
  std::int64_t connection_window = kDefaultWindow;
  std::int64_t initial_window = kDefaultWindow;

  if (!send_all(fd_, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, "")))
    open_ = false;
  // Like any HTTP/2 client, it opens its calls once it has acknowledged the server's
  // settings, and no more than they allow at once.
  std::int64_t max_streams = streams_;
  const auto open_streams = [&] {
    std::string out;
    const std::string headers = request_headers(path_);
    opened_ = static_cast<int>(std::min<std::int64_t>(streams_, max_streams));
    for (int i = 0; i < opened_; ++i) {
      const auto id = static_cast<std::uint32_t>(2 * i + 1);
      out += frame(kHeaders, kEndHeaders, id, headers);
      streams[id].window = initial_window;
      streams[id].unsent = 5 + std::uint64_t{message_bytes_};
    }
    if (!send_all(fd_, out)) open_ = false;
  };

  std::string in;
  while (!stop_ && open_) {
    // Send what the windows allow, a frame per stream in turn.
    bool sent_any = true;
    while (sent_any && open_) {
      sent_any = false;
      for (auto& [id, stream] : streams) {
        const std::int64_t room = std::min({connection_window, stream.window,
                                            static_cast<std::int64_t>(stream.unsent) - 1,
                                            static_cast<std::int64_t>(kMaxFrame)});
        if (stream.ended || room <= 0) continue;
        std::string payload(static_cast<std::size_t>(room), 'x');
        if (stream.unsent == 5 + std::uint64_t{message_bytes_}) {
          // The gRPC message prefix: not compressed, then the announced length.
          payload[0] = 0;
          for (int k = 0; k < 4; ++k)
            payload[static_cast<std::size_t>(1 + k)] =
                static_cast<char>(message_bytes_ >> (24 - 8 * k));
        }
        if (!send_all(fd_, frame(kData, 0, id, payload))) {
          open_ = false;
          break;
        }
        connection_window -= room;
        stream.window -= room;
        stream.unsent -= static_cast<std::uint64_t>(room);
        sent_ += static_cast<std::size_t>(room);
        sent_any = true;
      }
    }

    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    char buffer[65536];
    const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      open_ = false;
      break;
    }
    in.append(buffer, static_cast<std::size_t>(n));
    while (in.size() >= 9) {
      const std::size_t length = read_u32(in, 0) >> 8;
      if (in.size() < 9 + length) break;
      const auto type = static_cast<std::uint8_t>(in[3]);
      const auto flags = static_cast<std::uint8_t>(in[4]);
      const std::uint32_t id = read_u32(in, 5) & 0x7fffffffu;
      const std::string payload = in.substr(9, length);
      in.erase(0, 9 + length);
      auto stream = streams.find(id);
      if (type == kSettings && !(flags & kAck)) {
        for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
          const auto setting =
              static_cast<std::uint16_t>(static_cast<unsigned char>(payload[at]) << 8 |
                                         static_cast<unsigned char>(payload[at + 1]));
          const std::int64_t value = read_u32(payload, at + 2);
          if (setting == kMaxStreamsSetting) max_streams = value;
          if (setting != kInitialWindowSetting) continue;
          for (auto& [_, s] : streams) s.window += value - initial_window;
          initial_window = value;
        }
        if (!send_all(fd_, frame(kSettings, kAck, 0, ""))) open_ = false;
        if (streams.empty()) open_streams();
      } else if (type == kPing && !(flags & kAck)) {
        if (!send_all(fd_, frame(kPing, kAck, 0, payload))) open_ = false;
      } else if (type == kWindowUpdate && payload.size() == 4) {
        const std::int64_t increment = read_u32(payload, 0) & 0x7fffffffu;
        if (id == 0) {
          connection_window += increment;
        } else if (stream != streams.end()) {
          stream->second.window += increment;
        }
      } else if (type == kGoaway) {
        open_ = false;
      } else if ((type == kRstStream ||
                  ((type == kHeaders || type == kData) && (flags & kEndStream))) &&
                 stream != streams.end() && !stream->second.ended) {
        stream->second.ended = true;
        ++ended_;
      }
    }
  }
}

}  // namespace orvane::cortex::testing
