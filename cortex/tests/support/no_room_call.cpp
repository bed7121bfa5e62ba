#include "tests/support/no_room_call.h"

#include "tests/support/http2_frames.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace orvane::cortex::testing {

using namespace http2;  // frames, their types and flags

NoRoomOutcome call_granting_no_room(int port, const std::string& path, const std::string& request,
                                    std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  constexpr std::uint32_t kStream = 1;
  if (request.size() + 5 > 16384) throw std::invalid_argument("the request must fit one frame");
  const auto leave_at = Clock::now() + deadline;
  NoRoomOutcome outcome;
  const int fd = connect_loopback(port);
  if (fd < 0) return outcome;
  outcome.connected = true;

  std::string no_room;  // SETTINGS_INITIAL_WINDOW_SIZE 0: no stream may send a DATA byte
  no_room.push_back(0);
  no_room.push_back(static_cast<char>(kInitialWindowSetting));
  put_u32(no_room, 0);
  std::string message(1, '\0');  // not compressed, then the length
  put_u32(message, static_cast<std::uint32_t>(request.size()));
  message += request;
  const std::string timeout = std::to_string(deadline.count()) + "m";
  bool open = send_all(fd, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, no_room) +
                               frame(kHeaders, kEndHeaders, kStream,
                                     request_headers(path, {{"grpc-timeout", timeout}})) +
                               frame(kData, kEndStream, kStream, message));

  std::string in;
  while (open && Clock::now() < leave_at) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(leave_at - Clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    char buffer[65536];
    const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
    while (auto taken = take_frame(in)) {
      const auto& [type, flags, id, payload] = *taken;
      if (type == kSettings && !(flags & kAck)) {
        open = send_all(fd, frame(kSettings, kAck, 0, ""));
      } else if (type == kPing && !(flags & kAck)) {
        open = send_all(fd, frame(kPing, kAck, 0, payload));
      } else if (id == kStream && type == kHeaders) {
        // The first headers begin the reply; headers that end the stream carry the status.
        if (flags & kEndStream) {
          outcome.status_arrived = true;
        } else {
          outcome.reply_began = true;
        }
      } else if (id == kStream && type == kData && !payload.empty()) {
        outcome.message_arrived = true;
      }
    }
  }
  ::close(fd);  // the client leaves
  return outcome;
}

}  // namespace orvane::cortex::testing
