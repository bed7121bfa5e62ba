#pragma once

// A scripted HTTP/1.1 server on a loopback address (127.0.0.1 unless told otherwise) for the
// provider drivers' tests. Each request takes the next scripted reply (status, headers, body chunks
// with delays, a declared length, a cut connection) and is recorded as received: method, target,
// every header (in the order of the wire when asked for) and the body bytes. With nothing scripted
// a request gets the standing reply when one is set, else 500 "fake server: no scripted reply".
// Connections are closed after each reply unless kept alive.

#include "tests/support/fake_http/wire_recorder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace orvane::cortex::testing {

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length comes from below
  std::string content_type = "application/json";
  std::vector<std::string> chunks;               // the body, written piece by piece
  std::chrono::milliseconds head_delay{0};       // before the status line
  std::chrono::milliseconds chunk_delay{0};      // before every chunk but the first
  std::optional<std::uint64_t> declared_length;  // Content-Length to claim instead of the real one
  bool chunked = false;                          // Transfer-Encoding: chunked
  std::optional<std::size_t> cut_after_chunks;   // drop the connection after this many chunks

  static FakeReply json(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.chunks.push_back(std::move(body));
    return reply;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderLines headers;  // as the client wrote them, in order
  std::string body;
  std::chrono::steady_clock::time_point arrived;
  int remote_port = 0;  // the client's end of the connection it came on

  // The first value of a header, names compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct FakeServerOptions {
  bool keep_alive = false;  // serve many requests on one connection
  std::size_t threads = 8;  // connections served at once
  // Header lines as the client wrote them, read by a relay in front of the server (the server
  // library files headers by name); the relay costs a thread per connection.
  bool wire_order = false;
  // Another loopback address (127.0.0.2, …) makes another host to a client. Not with wire_order.
  std::string address = "127.0.0.1";
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://<address>:<port>"
  std::string base_url() const;
  int port() const { return port_; }

  void script(FakeReply reply);
  // The reply for every request once the script is used up.
  void set_standing_reply(FakeReply reply);
  std::vector<RecordedRequest> requests() const;
  // Client connections the requests so far came on.
  std::size_t connections() const;
  // Client connections accepted so far, whether or not a request came on them.
  std::size_t accepted_connections() const { return *accepted_; }
  // The most requests that were being answered at one moment.
  std::size_t peak_in_flight() const;
  // True once `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // True once a reply has been given up on by its client or finished: the number of replies
  // whose writing has ended.
  bool wait_for_finished_replies(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void handle(const void* request, void* response);
  bool pause(std::chrono::milliseconds delay);  // false when the server stops first

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::unique_ptr<WireRecorder> wire_;  // in front of the server; its port is the server's
  std::string address_;
  int port_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> accepted_;  // counted by the server's task queue
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<FakeReply> script_;
  std::optional<FakeReply> standing_reply_;
  std::vector<RecordedRequest> requests_;
  std::size_t finished_replies_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t peak_in_flight_ = 0;
  bool stopping_ = false;
};

// A loopback port with nothing listening: connections to it are refused.
int refused_port();

// Accepts connections on 127.0.0.1 and resets each one at once, before any response.
class ResettingListener {
 public:
  ResettingListener();
  ~ResettingListener();
  ResettingListener(const ResettingListener&) = delete;
  ResettingListener& operator=(const ResettingListener&) = delete;
  std::string base_url() const;

 private:
  int socket_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orvane::cortex::testing
