/*
 * Opens a non-blocking listening socket and runs the accepting loop for it on a dedicated thread.
 * Every step that can fail comes before the constructor, so an existing gate owns a valid listener
 * and a valid wake descriptor until its destructor.
 */
#include "server/connection_gate.h"

#include "server/gate_loop.h"
#include "server/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace orvane::cortex::server {
namespace {

// Asks the kernel rather than the address text, so a bind to port 0 yields the port actually
// assigned. 0 means the lookup failed.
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
    // Either half of the test may have failed, so the eventfd may or may not exist here.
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
  // The eventfd's count stays readable until it is read, so a stop written before the loop first
  // waits is not lost. The join must precede the closes, because the loop uses both descriptors.
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_);
}

void ConnectionGate::start(grpc::Server& server) {
  // Call at most once: assigning over a joinable std::thread terminates the process.
  thread_ = std::thread([this, &server] {
    pthread_setname_np(pthread_self(), "cortex-accept");
    GateLoop(listener_, wake_, bound_, server).run();
  });
}

}  // namespace orvane::cortex::server
