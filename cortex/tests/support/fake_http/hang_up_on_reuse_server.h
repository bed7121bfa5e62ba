#pragma once

// A provider whose kept connections die under the client: on 127.0.0.1 it answers the first
// request of every connection with 200 and a JSON body and keeps the connection open, then
// reads each later request on it whole and closes the connection without a byte of response.
// A client that sends a request again on another kept connection is seen doing so; one that
// opens a new connection is answered. One thread serves every connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {

class HangUpOnReuseServer {
 public:
  explicit HangUpOnReuseServer(std::string reply_body = "{}");
  ~HangUpOnReuseServer();
  HangUpOnReuseServer(const HangUpOnReuseServer&) = delete;
  HangUpOnReuseServer& operator=(const HangUpOnReuseServer&) = delete;

  std::string base_url() const;

  std::size_t accepted_connections() const;
  // Whole requests received (head and declared body), answered or not.
  std::size_t requests() const;
  // True once `count` requests have been answered.
  bool wait_for_answered(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    int fd = -1;
    std::string received;
    std::size_t answered = 0;
  };

  void serve();
  // False once the connection is to be closed.
  bool read_from(Connection& connection);

  std::string reply_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd that ends serve()
  int port_ = 0;
  std::vector<Connection> connections_;  // serve() only
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t requests_ = 0;
  std::size_t answered_ = 0;
  std::thread thread_;
};

}  // namespace orvane::cortex::testing
