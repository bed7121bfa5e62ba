#pragma once

// Clients that misuse HTTP/2 the way the connection gate must stop, written frame by frame on
// a plain loopback socket: connections that stop inside the opening, a header block that never
// ends, calls reset as fast as they are opened, and calls opened without ever acknowledging
// the server's settings. Each attack runs for a bounded time and reports whether the service
// closed its connection.

#include <chrono>
#include <cstddef>
#include <string>

namespace orvane::cortex::testing {

// A non-blocking loopback connection to the service, closed with the object.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes` within `within`, reading and dropping what the service sends
  // meanwhile; false once the service closed the connection or the time ran out.
  bool send(const std::string& bytes, std::chrono::milliseconds within);
  // Reads and drops what has arrived; false once the service closed the connection.
  bool drain();
  // Waits up to `within` for the service to close the connection.
  bool closed_within(std::chrono::milliseconds within);
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The opening cut at one of the places a client may stop in: nothing, part of the preface, the
// whole preface, the preface and part of SETTINGS. `kind` is taken modulo 4.
std::string cut_opening(std::size_t kind);

struct AttackResult {
  bool closed = false;     // the service closed the connection
  std::size_t frames = 0;  // frames sent before that or before the time ran out
  std::chrono::milliseconds took{0};
};

// On one connection: the opening, a HEADERS frame without END_HEADERS, then CONTINUATION
// frames of `payload` bytes until the connection closes or `duration` has passed.
AttackResult flood_continuations(int port, std::size_t payload, std::chrono::milliseconds duration);
// On one connection: a Ping call's HEADERS and then its RST_STREAM, over and over.
AttackResult rapid_reset(int port, std::chrono::milliseconds duration);
// On one connection that never acknowledges the server's SETTINGS: `streams` calls opened, each
// HEADERS only (the calls never end); `frames` counts the streams sent before the close.
AttackResult open_streams(int port, std::size_t streams, std::chrono::milliseconds duration);

}  // namespace orvane::cortex::testing
