/*
 * Serves raw sockets from one thread that polls a wake-up descriptor, the listener and the open
 * connections. Bytes collect per connection until a whole request can be parsed; the first gets
 * the prepared reply, and the next makes the loop close the socket. The connection list belongs to
 * that thread until it is joined, while the counters are shared with tests under the mutex.
 */
#include "tests/support/fake_http/hang_up_on_reuse_server.h"

#include "tests/support/fake_http/request_framing.h"
#include "tests/support/fake_http/wire_recorder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvane::cortex::testing {

HangUpOnReuseServer::HangUpOnReuseServer(std::string reply_body) {
  // Content-Length is what tells the client where the body ends, as the connection stays open; the
  // body "{}" gives 2.
  reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body;
  listener_ = loopback_socket(port_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0 || ::listen(listener_, SOMAXCONN) != 0) {
    // A constructor that throws gets no destructor call, so both descriptors are closed here.
    if (wake_ >= 0) ::close(wake_);
    ::close(listener_);
    throw std::runtime_error("hang-up server could not listen");
  }
  thread_ = std::thread([this] { serve(); });
}

HangUpOnReuseServer::~HangUpOnReuseServer() {
  // Writing to the eventfd makes it readable, which wakes the endless poll. The descriptors are
  // closed only after the join, when serve() no longer uses them.
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  thread_.join();
  for (const auto& connection : connections_) ::close(connection.fd);
  ::close(listener_);
  ::close(wake_);
}

std::string HangUpOnReuseServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::size_t HangUpOnReuseServer::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t HangUpOnReuseServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HangUpOnReuseServer::wait_for_answered(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return answered_ >= count; });
}

void HangUpOnReuseServer::serve() {
  std::vector<pollfd> fds;
  while (true) {
    // Rebuilt every round: slot 0 is the wake-up, slot 1 the listener, and connection i sits at i
    // + 2.
    fds.assign({{wake_, POLLIN, 0}, {listener_, POLLIN, 0}});
    for (const auto& connection : connections_) fds.push_back({connection.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    // Connections first: the indices of `fds` match `connections_` only until one is added.
    for (std::size_t i = connections_.size(); i-- > 0;) {
      if (fds[i + 2].revents == 0 || read_from(connections_[i])) continue;
      ::close(connections_[i].fd);
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.push_back({fd, {}, 0});
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
  }
}

bool HangUpOnReuseServer::read_from(Connection& connection) {
  char buffer[65536];
  const auto n = ::recv(connection.fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  connection.received.append(buffer, static_cast<std::size_t>(n));
  // One read may hold part of a request, which stays buffered, or several: with two in the buffer
  // the first is answered and the second ends the connection.
  while (const auto request = parse_request(connection.received, 0)) {
    connection.received.erase(0, request->end);
    const bool answer = connection.answered == 0;
    {
      // Counted before the reply is sent, so a client that holds the reply finds its request
      // already in both counters. A reused connection ends with two requests and one answer.
      std::lock_guard lock(mutex_);
      ++requests_;
      if (answer) ++answered_;
    }
    changed_.notify_all();
    if (!answer) return false;
    send_all(connection.fd, reply_.data(), reply_.size());
    ++connection.answered;
  }
  return true;
}

}  // namespace orvane::cortex::testing
