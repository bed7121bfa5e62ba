/*
 * Moves bytes between a client socket and gRPC's end through two fixed-capacity buffers, showing
 * each read to the frame guard. One pump reads the client and passes its bytes to the server, then
 * reads the server and sends to the client. The state records why a connection ended, and once it
 * has ended, both interests are 0.
 */
#include "server/connection_relay.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::cortex::server {

// Callers check full() first: with no room the loop never runs and the result would be 0, which
// means end of stream.
long RelayBuffer::read_from(int fd) {
  last_read_ = {};
  if (!bytes_) bytes_ = std::make_unique<char[]>(kCapacity);
  // Unsent bytes move to the front only when the tail is used up. With begin_ at 1000 and end_ at
  // 262144, 261144 bytes move and 1000 become free.
  if (end_ == kCapacity) {
    std::copy(bytes_.get() + begin_, bytes_.get() + end_, bytes_.get());
    end_ -= begin_;
    begin_ = 0;
  }
  // As much as there is room for: fewer wake-ups for a large message.
  const std::size_t start = end_;
  while (end_ < kCapacity) {
    const ssize_t n = ::recv(fd, bytes_.get() + end_, kCapacity - end_, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An end or an error after some bytes is met again by the next read.
    if (end_ > start) break;
    if (n == 0) return 0;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
  // A view into the buffer itself, valid only until the next read or until a write drains it.
  last_read_ = std::string_view(bytes_.get() + start, end_ - start);
  return static_cast<long>(end_ - start);
}

bool RelayBuffer::write_to(int fd) {
  while (!empty()) {
    const ssize_t n = ::send(fd, bytes_.get() + begin_, end_ - begin_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A socket that takes no more is no error: begin_ already marks what was sent, and the rest
      // waits for the next call.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    begin_ += static_cast<std::size_t>(n);
  }
  // Drained: an idle connection holds no buffer.
  bytes_.reset();
  begin_ = end_ = 0;
  last_read_ = {};
  return true;
}

ConnectionRelay::ConnectionRelay(int client, FrameBounds bounds, ResetWindow* all_resets)
    : client_(client), guard_(bounds, all_resets) {}

ConnectionRelay::~ConnectionRelay() {
  ::close(client_);
  if (server_ >= 0) ::close(server_);
}

// Takes ownership of `fd`. The opening bytes are still held in inbound_ and go to gRPC on the next
// pump.
void ConnectionRelay::attach_server(int fd) {
  server_ = fd;
  state_ = State::relaying;
}

bool ConnectionRelay::ended() const {
  return state_ != State::opening && state_ != State::opened && state_ != State::relaying;
}

void ConnectionRelay::pump(std::uint32_t client_ready, std::uint32_t server_ready,
                           FrameGuard::Clock::time_point now) {
  if ((client_ready & EPOLLERR) != 0) state_ = State::client_left;
  if (!ended() && (client_ready & (EPOLLIN | EPOLLHUP)) != 0) {
    // A client that hung up while its bytes wait for room has left all the same.
    if (inbound_.full()) {
      if ((client_ready & EPOLLHUP) != 0) state_ = State::client_left;
    } else {
      read_client(now);
    }
  }
  // Returning before the write below is what keeps a refused read from gRPC. Everything from that
  // read is withheld, including frames that preceded the offending one.
  if (ended()) return;
  if (server_ >= 0 && !inbound_.empty() && !inbound_.write_to(server_)) server_closed_ = true;
  if (server_ >= 0 && !server_closed_ && (server_ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    if (outbound_.full()) {
      // epoll reports hang-ups and errors even when no interest is set, so they can arrive while
      // the buffer has no room to read.
      if ((server_ready & (EPOLLHUP | EPOLLERR)) != 0) server_closed_ = true;
    } else {
      read_server(now);
    }
  }
  send_out();
}

void ConnectionRelay::read_client(FrameGuard::Clock::time_point now) {
  const long n = inbound_.read_from(client_);
  if (n == 0 || n == -2) {
    state_ = State::client_left;
  } else if (n > 0 && !guard_.from_client(inbound_.last_read(), now)) {
    state_ = guard_.refused_opening() ? State::refused_opening : State::broken;
  } else if (state_ == State::opening && guard_.opened()) {
    state_ = State::opened;
  }
}

void ConnectionRelay::read_server(FrameGuard::Clock::time_point now) {
  const long n = outbound_.read_from(server_);
  if (n == 0 || n == -2) {
    server_closed_ = true;
  } else if (n > 0) {
    guard_.from_server(outbound_.last_read(), now);
  }
}

void ConnectionRelay::send_out() {
  if (!outbound_.empty() && !outbound_.write_to(client_)) {
    state_ = State::client_left;
    return;
  }
  // gRPC's last bytes (its GOAWAY) go out as far as the client takes them at once.
  if (server_closed_) state_ = State::server_left;
}

std::uint32_t ConnectionRelay::client_interest() const {
  if (ended()) return 0;
  // Each buffer drives both sockets: inbound_ gates reads from the client and asks for writes to
  // the server, and outbound_ does the reverse.
  return (inbound_.full() ? 0u : std::uint32_t{EPOLLIN}) |
         (outbound_.empty() ? 0u : std::uint32_t{EPOLLOUT});
}

std::uint32_t ConnectionRelay::server_interest() const {
  if (ended() || server_ < 0) return 0;
  return (outbound_.full() ? 0u : std::uint32_t{EPOLLIN}) |
         (inbound_.empty() ? 0u : std::uint32_t{EPOLLOUT});
}

}  // namespace orvane::cortex::server
