#pragma once

// A client that gRPC's own client cannot imitate: one HTTP/2 connection, written frame by
// frame, that opens as many calls as the server allows at once (at most the number asked
// for), announces a large request message on each and sends as much of its body as the
// server's flow control allows, but never the last byte. Its own thread
// answers the server's SETTINGS and PINGs and takes its window updates, so the connection
// stays up and every stream holds what the server let in until the object goes away.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace orvane::cortex::testing {

class StalledStreams {
 public:
  // Connects to 127.0.0.1:port and opens `streams` calls on `path`, each announcing a
  // message of `message_bytes`. Throws std::runtime_error when it cannot connect.
  StalledStreams(int port, std::string path, int streams, std::uint32_t message_bytes);
  ~StalledStreams();
  StalledStreams(const StalledStreams&) = delete;
  StalledStreams& operator=(const StalledStreams&) = delete;

  // The calls opened: the number asked for, or fewer when the server allows fewer at once.
  int streams_opened() const { return opened_.load(); }
  // Request body bytes written so far, over all streams.
  std::size_t body_bytes_sent() const { return sent_.load(); }
  // Streams the server reset or ended.
  int streams_ended() const { return ended_.load(); }
  // False once the server has sent GOAWAY or closed the connection.
  bool connection_open() const { return open_.load(); }

 private:
  void run();

  int fd_ = -1;
  std::string path_;
  int streams_;
  std::uint32_t message_bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{true};
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> opened_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

}  // namespace orvane::cortex::testing
