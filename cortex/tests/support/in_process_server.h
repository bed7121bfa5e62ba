#pragma once

// The real router and server settings over a route table, started in the test's own
// process on a free loopback port, and called with raw message bytes.

#include "server/listener.h"
#include "tests/support/raw_grpc_client.h"

#include <stdexcept>

namespace orvane::testing {

class InProcessServer {
 public:
  explicit InProcessServer(std::shared_ptr<const cortex::server::RouteTable> routes) {
    auto started = cortex::server::start_server("127.0.0.1:0", std::move(routes));
    if (!started) throw std::runtime_error("the test server could not bind a loopback port");
    running_ = std::move(*started);
    channel_ = loopback_channel(running_.port);
  }
  ~InProcessServer() {
    running_.gate.reset();  // no connection is handed to a server that is shutting down
    running_.server->Shutdown();
  }

  int port() const { return running_.port; }

  RawReply call(const std::string& path, const std::vector<std::string>& requests,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    return raw_call(channel_, path, requests, deadline);
  }

 private:
  cortex::server::RunningServer running_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace orvane::testing
