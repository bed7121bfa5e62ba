#pragma once

// One client connection as the gate relays it: the client's socket, the gate's end of the
// socket pair whose other end gRPC serves, a bounded buffer each way and the frame guard that
// reads what passes. Nothing here blocks or waits: the gate's event loop calls `pump` when a
// socket is ready and asks which readiness each socket should wait for next. A buffer that is
// full stops the reads that fill it, so a side that does not read stops the other side's
// writes; a buffer holds memory only while it holds bytes.

#include "server/frame_guard.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::cortex::server {

// Bytes in flight one way, at most kCapacity.
class RelayBuffer {
 public:
  static constexpr std::size_t kCapacity = std::size_t{256} << 10;

  bool empty() const { return begin_ == end_; }
  bool full() const { return end_ - begin_ == kCapacity; }

  // Reads from `fd` into the free room until it is full or nothing more is there: the bytes
  // read, 0 at the end of the stream, -1 when nothing is there yet, -2 on an error.
  long read_from(int fd);
  // The bytes the last read_from added.
  std::string_view last_read() const { return last_read_; }
  // Writes what it can to `fd`; false on an error.
  bool write_to(int fd);

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string_view last_read_;
};

class ConnectionRelay {
 public:
  enum class State {
    opening,          // waiting for the preface and first SETTINGS
    opened,           // the opening has arrived: the gate attaches gRPC's socket
    relaying,         // both sides attached
    client_left,      // the client closed or failed: close the connection
    server_left,      // gRPC closed its end: what it wrote has been passed on; close
    refused_opening,  // the first bytes were not HTTP/2's opening: close without a word
    broken,           // the client broke a frame bound (`guard().broken()`): close
  };

  // `all_resets` is the reset window the gate's connections share (`FrameGuard`).
  ConnectionRelay(int client, FrameBounds bounds, ResetWindow* all_resets = nullptr);
  ~ConnectionRelay();  // closes the sockets it holds
  ConnectionRelay(const ConnectionRelay&) = delete;
  ConnectionRelay& operator=(const ConnectionRelay&) = delete;

  int client() const { return client_; }
  int server() const { return server_; }
  State state() const { return state_; }
  const FrameGuard& guard() const { return guard_; }

  // Attaches the gate's end of the socket pair once the opening has arrived.
  void attach_server(int fd);
  // Moves what can move without blocking, given the readiness each socket reported (epoll's
  // bits; 0 for none).
  void pump(std::uint32_t client_ready, std::uint32_t server_ready,
            FrameGuard::Clock::time_point now);
  // The readiness (EPOLLIN, EPOLLOUT) each socket waits for next.
  std::uint32_t client_interest() const;
  std::uint32_t server_interest() const;

 private:
  void read_client(FrameGuard::Clock::time_point now);
  void read_server(FrameGuard::Clock::time_point now);
  bool ended() const;
  void send_out();

  int client_;
  int server_ = -1;
  bool server_closed_ = false;
  State state_ = State::opening;
  FrameGuard guard_;
  RelayBuffer inbound_;   // client to server
  RelayBuffer outbound_;  // server to client
};

}  // namespace orvane::cortex::server
