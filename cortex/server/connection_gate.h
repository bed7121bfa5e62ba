#pragma once

// The listening socket of the service, owned here rather than by gRPC, and the thread that
// accepts its connections and relays each one to the gRPC server. gRPC's own acceptor stops
// for good the first time accept fails for want of a descriptor; here such a failure only
// pauses accepting for a moment. A connection whose descriptors reach the bound is closed at
// once (the client sees its connection end): connections never take the descriptors kept for
// the files and models the service opens, and new connections are accepted again as soon as
// others have closed.
//
// gRPC never holds a client's socket. A connection must send HTTP/2's client preface and its
// first SETTINGS frame within the handshake deadline, or it is closed; until then it holds one
// descriptor and no thread. Once it has, gRPC gets one end of a socket pair and the gate relays
// bytes both ways through a frame guard (`frame_guard.h`), on this one thread, with bounded
// buffers: a connection past the guard's bounds is closed and the reason logged.

#include <grpcpp/server.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace orvane::cortex::server {

// How long a new connection has to send the preface and its first SETTINGS frame.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};

class ConnectionGate {
 public:
  // Binds `address` (canonical numeric form) and listens; nothing when it cannot be bound (in
  // use, not local, no permission). Connections get descriptor numbers below `bound`.
  static std::unique_ptr<ConnectionGate> listen(const std::string& address, std::size_t bound);

  // Stops the thread and closes every connection it holds; gRPC sees their ends close.
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  int port() const { return port_; }

  // Starts the gate's thread; opened connections go to `server`, which must outlive the gate.
  void start(grpc::Server& server);

 private:
  ConnectionGate(int listener, int wake, int port, std::size_t bound);

  const int listener_;
  const int wake_;  // an eventfd: written once to stop the thread
  const int port_;
  const std::size_t bound_;
  std::thread thread_;
};

}  // namespace orvane::cortex::server
