#include "server/connection_gate.h"

#include "logging/logging.h"
#include "server/socket_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

namespace orvane::cortex::server {
namespace {

constexpr std::string_view kLogTarget = "orvane_cortex::server";

// How long accepting pauses after a failed accept (no descriptor left for a new connection, or
// no memory for it).
constexpr int kFailedAcceptPauseMs = 100;
// At most one warning about refused connections, and one about failed accepts, in this many
// seconds.
constexpr auto kRefusalReportInterval = std::chrono::seconds(10);

int bound_port(int socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

}  // namespace

std::unique_ptr<ConnectionGate> ConnectionGate::listen(const std::string& address,
                                                       std::size_t bound) {
  const auto socket_address = to_socket_address(address);
  if (!socket_address) return nullptr;
  const int listener =
      ::socket(socket_address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return nullptr;
  // As gRPC's own listener: a restart may bind while old connections linger in TIME_WAIT. No
  // SO_REUSEPORT: a second process cannot bind the same port beside this one.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&socket_address->storage),
             socket_address->length) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    ::close(listener);
    return nullptr;
  }
  const int port = bound_port(listener);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (port == 0 || wake < 0) {
    if (wake >= 0) ::close(wake);
    ::close(listener);
    return nullptr;
  }
  return std::unique_ptr<ConnectionGate>(new ConnectionGate(listener, wake, port, bound));
}

ConnectionGate::ConnectionGate(int listener, int wake, int port, std::size_t bound)
    : listener_(listener), wake_(wake), port_(port), bound_(bound) {}

ConnectionGate::~ConnectionGate() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_);
}

void ConnectionGate::start(grpc::Server& server) {
  thread_ = std::thread([this, &server] {
    pthread_setname_np(pthread_self(), "cortex-accept");
    accept_loop(server);
  });
}

bool ConnectionGate::wait_readable(int milliseconds, bool listener_too) {
  pollfd fds[2] = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, listener_too ? 2 : 1, milliseconds);
    if (ready < 0 && errno == EINTR) continue;
    return (fds[0].revents & POLLIN) == 0;
  }
}

void ConnectionGate::accept_loop(grpc::Server& server) {
  auto last_report = std::chrono::steady_clock::time_point{};
  auto last_failure_report = std::chrono::steady_clock::time_point{};
  std::size_t refused = 0;
  std::size_t reported = 0;
  while (wait_readable(-1, true)) {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (connection < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        // Out of descriptors or memory: the waiting connections stay in the backlog until
        // others have closed.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_failure_report >= kRefusalReportInterval) {
          logging::warn(kLogTarget, fmt::format("accepting a connection failed: {}; retrying",
                                                std::strerror(error)));
          last_failure_report = now;
        }
        if (!wait_readable(kFailedAcceptPauseMs, false)) return;
        break;
      }
      if (static_cast<std::size_t>(connection) >= bound_) {
        ::close(connection);
        ++refused;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report >= kRefusalReportInterval) {
          logging::warn(kLogTarget,
                        fmt::format("closed {} connection(s) at once: client connections may use "
                                    "descriptors below {}",
                                    refused - reported, bound_));
          last_report = now;
          reported = refused;
        }
        continue;
      }
      const int on = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      grpc::AddInsecureChannelFromFd(&server, connection);
    }
  }
}

}  // namespace orvane::cortex::server
