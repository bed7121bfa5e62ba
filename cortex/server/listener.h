#pragma once

// A started gRPC server whose every call goes to the router, with the server settings
// of the service: HTTP/2 only, no keep-alive pings, no compression, no port sharing. Its
// connections come through the connection gate, under the open-files limit raised at start.

#include "server/connection_gate.h"
#include "server/route_table.h"
#include "server/router.h"

#include <grpcpp/server.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace orvane::cortex::server {

// Bytes beyond the largest service limit that gRPC still delivers whole, so the router
// answers a message a little over its service's limit with its own status and text.
inline constexpr std::size_t kReceiveMargin = std::size_t{1} << 20;

// Calls one connection may have open at once: a client's further calls wait on its side
// until one ends. gRPC holds a client to it only once the client has acknowledged its
// settings; the connection gate closes a connection that opens more, acknowledged or not. Each call
// is granted a 2 MiB window at once, so together they are granted the quota; gRPC lets a call in
// the middle of a message take in the whole message, so each may grow up to the receive limit while
// the quota lasts.
inline constexpr int kMaxStreamsPerConnection = 128;

// Memory gRPC may hold for all connections together (read buffers, request bodies in
// transit): room for a few requests of the largest size at once. As it fills, gRPC narrows
// the flow-control windows; once it is spent, it resets calls (those of a client that
// stopped in the middle of its requests among them) rather than take more.
inline constexpr std::size_t kServerMemoryQuota = std::size_t{256} << 20;

// The server-wide receive limit: the largest service limit plus the margin, held to
// what gRPC accepts.
int server_receive_limit(std::size_t largest_decode_limit);

struct RunningServer {
  std::unique_ptr<Router> router;  // outlives the server, which calls it
  std::unique_ptr<grpc::Server> server;
  // Destroyed first (members go in reverse order): it stops handing connections to the server
  // and closes the ones it relays before the server goes.
  std::unique_ptr<ConnectionGate> gate;
  int port = 0;  // the bound port (the chosen one when the address asked for port 0)
};

// Raises the open-files limit, binds `address` (canonical numeric form) and starts serving;
// nothing when it cannot be bound (in use, not local, no permission).
std::optional<RunningServer> start_server(const std::string& address,
                                          std::shared_ptr<const RouteTable> routes);

}  // namespace orvane::cortex::server
