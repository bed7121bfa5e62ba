#include "server/listener.h"

#include "server/open_files.h"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <climits>

namespace orvane::cortex::server {
namespace {

// The flow-control window each call is granted at once: an image request of a few MiB
// arrives without waiting for window updates between its frames.
constexpr int kStreamWindow = 2 << 20;
static_assert(std::size_t{kStreamWindow} * kMaxStreamsPerConnection == kServerMemoryQuota,
              "one connection's calls are granted no more than the quota at once");

}  // namespace

int server_receive_limit(std::size_t largest_decode_limit) {
  const std::size_t saturated = static_cast<std::size_t>(INT_MAX);
  if (largest_decode_limit >= saturated - kReceiveMargin) return INT_MAX;
  return static_cast<int>(largest_decode_limit + kReceiveMargin);
}

std::optional<RunningServer> start_server(const std::string& address,
                                          std::shared_ptr<const RouteTable> routes) {
  RunningServer running;
  const std::size_t open_files = raise_open_files_limit();
  running.gate = ConnectionGate::listen(address, connection_bound(open_files));
  if (!running.gate) return std::nullopt;
  running.port = running.gate->port();
  const int receive_limit = server_receive_limit(routes->largest_decode_limit());
  running.router = std::make_unique<Router>(std::move(routes));

  // The gate owns the listening socket and hands each accepted connection to the server.
  grpc::ServerBuilder builder;
  // gRPC sends keep-alive pings every two hours by default.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  // Only identity: a request in another encoding is refused, no reply is compressed.
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                             1 << GRPC_COMPRESS_NONE);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.SetMaxReceiveMessageSize(receive_limit);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindow);
  // What stalled request bodies may hold: per connection its open calls times the receive
  // limit, over all connections the quota.
  grpc::ResourceQuota quota("orvane_cortex");
  quota.Resize(kServerMemoryQuota);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.RegisterCallbackGenericService(running.router.get());
  running.server = builder.BuildAndStart();
  if (!running.server) return std::nullopt;
  running.gate->start(*running.server);
  return running;
}

}  // namespace orvane::cortex::server
