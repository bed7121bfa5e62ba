#include "tests/support/fake_http/wire_recorder.h"

#include "tests/support/fake_http/request_framing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace orvane::cortex::testing {

int loopback_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

WireRecorder::WireRecorder(int server_port) : server_port_(server_port) {
  listener_ = loopback_socket(port_);
  if (::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("listen failed");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

WireRecorder::~WireRecorder() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mutex_);
    relays.swap(relays_);
  }
  for (auto& relay : relays) relay.join();
}

void WireRecorder::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    if (server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    socklen_t length = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    auto connection = std::make_shared<Connection>();
    std::lock_guard lock(mutex_);
    connections_[ntohs(address.sin_port)] = connection;
    relays_.emplace_back([this, client, server, connection] { relay(client, server, connection); });
  }
}

void WireRecorder::relay(int client, int server, std::shared_ptr<Connection> connection) {
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[65536];
  while (!stopping_) {
    const int ready = ::poll(fds, 2, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    bool ended = false;
    for (int side = 0; side < 2 && !ended; ++side) {
      if (fds[side].revents == 0) continue;
      const auto n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      if (side == 0) {
        // Kept before it is passed on, so the server never reads a request not yet kept.
        std::lock_guard lock(mutex_);
        connection->sent.append(buffer, static_cast<std::size_t>(n));
      }
      send_all(fds[1 - side].fd, buffer, static_cast<std::size_t>(n));
    }
    if (ended) break;
  }
  ::close(client);
  ::close(server);
}

std::optional<HeaderLines> WireRecorder::next_request_headers(int relay_port) {
  std::lock_guard lock(mutex_);
  const auto found = connections_.find(relay_port);
  if (found == connections_.end()) return std::nullopt;
  Connection& connection = *found->second;
  auto request = parse_request(connection.sent, connection.taken);
  if (!request) return std::nullopt;
  connection.taken = request->end;
  return std::move(request->headers);
}

}  // namespace orvane::cortex::testing
