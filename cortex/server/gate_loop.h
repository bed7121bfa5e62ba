#pragma once

// The connection gate's event loop (`connection_gate.h`): one epoll set over the listening
// socket, the stop signal and both sockets of every connection, run on the gate's thread.
// It accepts, holds each new connection to the handshake deadline, hands the opened ones to
// gRPC over a socket pair and relays them; nothing it does blocks.

#include "server/connection_relay.h"
#include "server/held_back_warning.h"
#include "server/reset_window.h"

#include <grpcpp/server.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace orvane::cortex::server {

class GateLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // `listener` and `wake` stay owned by the caller; the loop ends once `wake` is readable.
  GateLoop(int listener, int wake, std::size_t bound, grpc::Server& server);
  ~GateLoop();  // closes every connection still held
  GateLoop(const GateLoop&) = delete;
  GateLoop& operator=(const GateLoop&) = delete;

  void run();

 private:
  struct Held {
    std::unique_ptr<ConnectionRelay> relay;
    std::uint32_t client_events = 0;
    std::uint32_t server_events = 0;
  };

  void accept_some(Clock::time_point now);
  // Acts on a connection's state after it moved: hands it to gRPC, closes it, or waits for
  // what it needs next.
  void settle(std::uint64_t id, Clock::time_point now);
  bool hand_to_grpc(Held& held, std::uint64_t id);
  void watch(int fd, std::uint64_t tag, std::uint32_t& current, std::uint32_t wanted);
  void expire(Clock::time_point now);
  int timeout_ms(Clock::time_point now) const;
  HeldBackWarning& closed_for(const std::string& reason);

  const int listener_;
  const int wake_;
  const int epoll_;
  const std::size_t bound_;
  grpc::Server& server_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Held> held_;
  // Connections still opening, by deadline; deadlines are taken in accept order.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  bool accepting_ = true;
  Clock::time_point resume_accepting_{};
  std::string accept_error_;
  HeldBackWarning refused_;
  HeldBackWarning accept_failed_;
  HeldBackWarning late_;
  std::map<std::string, HeldBackWarning> broken_;  // by reason
  // Every connection's resets, weighed by each one's frame guard.
  ResetWindow all_resets_;
};

}  // namespace orvane::cortex::server
