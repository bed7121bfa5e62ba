#pragma once

// A relay on 127.0.0.1 in front of an HTTP server that keeps what each client sent, so a
// request's header lines can be read in the order they had on the wire: the server library
// files headers by name and loses that order. Every connection is relayed byte for byte both
// ways by a thread of its own; either side ending ends it for both.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::cortex::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// A TCP socket bound to a free port of 127.0.0.1, not yet listening; throws when it cannot.
int loopback_socket(int& port);

class WireRecorder {
 public:
  // Relays to 127.0.0.1:`server_port` from a port of its own.
  explicit WireRecorder(int server_port);
  ~WireRecorder();
  WireRecorder(const WireRecorder&) = delete;
  WireRecorder& operator=(const WireRecorder&) = delete;

  int port() const { return port_; }

  // The header lines of the next request on the connection that reached the server from the
  // relay's port `relay_port` (the client port the server sees), in wire order; nothing when
  // no such connection or no whole request head is known. Requests on one connection follow
  // one another, so each call takes the next one.
  std::optional<HeaderLines> next_request_headers(int relay_port);

 private:
  struct Connection {
    std::string sent;       // everything the client sent so far
    std::size_t taken = 0;  // bytes of `sent` already read as requests
  };

  void accept_loop();
  void relay(int client, int server, std::shared_ptr<Connection> connection);

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<int, std::shared_ptr<Connection>> connections_;  // by relay port
  std::vector<std::thread> relays_;                         // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace orvane::cortex::testing
