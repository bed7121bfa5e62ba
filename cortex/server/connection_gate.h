#pragma once

// The listening socket of the service, owned here rather than by gRPC, and the thread that
// accepts its connections and hands each to the gRPC server. gRPC's own acceptor stops for good
// the first time accept fails for want of a descriptor; here such a failure only pauses
// accepting for a moment. A connection whose descriptor number reaches the bound is closed at
// once (the client sees its connection end): connections never take the descriptors kept for
// the files and models the service opens, and new connections are accepted again as soon as
// others have closed.

#include <grpcpp/server.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace orvane::cortex::server {

class ConnectionGate {
 public:
  // Binds `address` (canonical numeric form) and listens; nothing when it cannot be bound (in
  // use, not local, no permission). Connections get descriptor numbers below `bound`.
  static std::unique_ptr<ConnectionGate> listen(const std::string& address, std::size_t bound);

  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  int port() const { return port_; }

  // Starts the accepting thread; accepted connections go to `server`, which must outlive the
  // gate.
  void start(grpc::Server& server);

 private:
  ConnectionGate(int listener, int wake, int port, std::size_t bound);
  void accept_loop(grpc::Server& server);
  // Waits up to `milliseconds` for the listener (or forever, -1); false once the gate stops.
  bool wait_readable(int milliseconds, bool listener_too);

  const int listener_;
  const int wake_;  // an eventfd: written once to stop the thread
  const int port_;
  const std::size_t bound_;
  std::thread thread_;
};

}  // namespace orvane::cortex::server
