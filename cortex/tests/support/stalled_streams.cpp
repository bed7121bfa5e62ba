/*
 * Holds gRPC requests open on one hand-written HTTP/2 connection, each short of its last byte. The
 * constructor connects and starts a thread; from then on only that thread reads or writes the
 * socket, while callers see its progress through atomics. The thread alternates between sending
 * until no stream has room and reading frames, which may add room. Calls are opened on the
 * server's first SETTINGS, so no body leaves before then.
 */
#include "tests/support/stalled_streams.h"

#include "tests/support/http2_frames.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace orvane::cortex::testing {
namespace {

using namespace http2;  // frames, their types and flags

constexpr std::int64_t kDefaultWindow = 65535;
constexpr std::size_t kMaxFrame = 16384;  // every peer accepts this frame size

}  // namespace

StalledStreams::StalledStreams(int port, std::string path, int streams, std::uint32_t message_bytes)
    : path_(std::move(path)), streams_(streams), message_bytes_(message_bytes) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
  thread_ = std::thread([this] { run(); });
}

StalledStreams::~StalledStreams() {
  // The thread uses fd_ until it returns, so the join must come before the close. Its poll waits
  // at most 20 ms, which lets it notice the flag while the server is silent.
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

  if (!send_all(fd_, client_opening())) open_ = false;
  // Like any HTTP/2 client, it opens its calls once it has acknowledged the server's
  // settings, and no more than they allow at once.
  std::int64_t max_streams = streams_;
  const auto open_streams = [&] {
    std::string out;
    const std::string headers = request_headers(path_);
    opened_ = static_cast<int>(std::min<std::int64_t>(streams_, max_streams));
    for (int i = 0; i < opened_; ++i) {
      // Client streams take odd ids: three calls get 1, 3 and 5. Their headers carry no
      // end-of-stream flag, as a body follows.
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
        // Leaving one byte of unsent out keeps the message incomplete. With 100000 message bytes,
        // one stream and default windows, unsent starts at 100005 and the frames are 16384 three
        // times, then 16383, which uses up the 65535.
        const std::int64_t room = std::min({connection_window, stream.window,
                                            static_cast<std::int64_t>(stream.unsent) - 1,
                                            static_cast<std::int64_t>(kMaxFrame)});
        if (stream.ended || room <= 0) continue;
        std::string payload(static_cast<std::size_t>(room), 'x');
        if (stream.unsent == 5 + std::uint64_t{message_bytes_}) {
          // The gRPC message prefix: not compressed, then the announced length.
          payload[0] = 0;
          // Most significant byte first: 100000 is 0x000186A0, so bytes 1 to 4 become 00 01 86 A0.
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
    while (auto taken = take_frame(in)) {
      const auto& [type, flags, id, payload] = *taken;
      auto stream = streams.find(id);
      if (type == kSettings && !(flags & kAck)) {
        for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
          const auto setting =
              static_cast<std::uint16_t>(static_cast<unsigned char>(payload[at]) << 8 |
                                         static_cast<unsigned char>(payload[at + 1]));
          const std::int64_t value = read_u32(payload, at + 2);
          if (setting == kMaxStreamsSetting) max_streams = value;
          if (setting != kInitialWindowSetting) continue;
          // A new initial window shifts open streams by the difference and leaves the connection
          // window alone. A stream that has sent 16384 of 65535 when the value drops to 0 ends at
          // -16384 and must wait for updates.
          for (auto& [_, s] : streams) s.window += value - initial_window;
          initial_window = value;
        }
        if (!send_all(fd_, frame(kSettings, kAck, 0, ""))) open_ = false;
        // Comes after the settings loop so that the new limit and window already apply. A limit of
        // 0 opens nothing and leaves the map empty, so a later SETTINGS tries again.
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
        // A stream may see both an end-of-stream flag and a reset; this counts it once and stops
        // its sending.
        stream->second.ended = true;
        ++ended_;
      }
    }
  }
}

}  // namespace orvane::cortex::testing
