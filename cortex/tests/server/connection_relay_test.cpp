// The gate's relay of one connection over socket pairs standing for the client and gRPC: the
// opening held until it is whole, bytes passed both ways in order, reads stopped while the
// other side does not read (the buffer never holds more than its bound), and the ends.

#include "server/connection_relay.h"
#include "tests/support/http2_frames.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace orvane::cortex::server {
namespace {

using namespace orvane::cortex::testing::http2;

const FrameGuard::Clock::time_point kNow{};

// A connected pair of non-blocking sockets: the outside's end and the relay's end.
std::pair<int, int> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return {-1, -1};
  return {fds[0], fds[1]};
}

// Everything readable on `fd` now.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

struct Relayed {
  Relayed() {
    auto [client_end, relay_client] = socket_pair();
    auto [server_end, relay_server] = socket_pair();
    client = client_end;
    server = server_end;
    relay_server_end = relay_server;
    relay = std::make_unique<ConnectionRelay>(relay_client, FrameBounds{});
  }
  ~Relayed() {
    relay.reset();
    ::close(client);
    if (server >= 0) ::close(server);
  }
  // Sends the opening and attaches the server side once the relay has it whole.
  void open() {
    ASSERT_TRUE(send_all(client, client_opening().substr(0, 30)));
    relay->pump(EPOLLIN, 0, kNow);
    EXPECT_EQ(relay->state(), ConnectionRelay::State::opening);
    ASSERT_TRUE(send_all(client, client_opening().substr(30)));
    relay->pump(EPOLLIN, 0, kNow);
    ASSERT_EQ(relay->state(), ConnectionRelay::State::opened);
    relay->attach_server(relay_server_end);
    relay->pump(0, 0, kNow);
    EXPECT_EQ(read_all(server), client_opening());
  }

  int client = -1, server = -1, relay_server_end = -1;
  std::unique_ptr<ConnectionRelay> relay;
};

TEST(ConnectionRelay, PassesBytesBothWaysAndStopsReadingWhileTheOtherSideDoesNot) {
  Relayed r;
  r.open();
  // The client writes DATA frames while the server side reads nothing: the relay stops reading
  // once its buffer is full, and the client's own writes stop soon after.
  std::string sent;
  const std::string data = frame(kData, 0, 1, std::string(16000, 'd'));
  for (int round = 0; round < 10000; ++round) {
    const auto n = ::send(r.client, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) sent.append(data, 0, static_cast<std::size_t>(n));
    r.relay->pump(EPOLLIN, EPOLLOUT, kNow);
    if (n <= 0 && (r.relay->client_interest() & EPOLLIN) == 0) break;
  }
  EXPECT_EQ(r.relay->client_interest() & EPOLLIN, 0u) << "still reading from the client";
  EXPECT_LT(sent.size(), std::size_t{64} << 20) << "the client was never held back";
  // Once the server side reads, everything arrives in order and reading resumes.
  std::string arrived;
  for (int round = 0; round < 100000 && arrived.size() < sent.size(); ++round) {
    arrived += read_all(r.server);
    r.relay->pump(EPOLLIN, EPOLLOUT, kNow);
  }
  EXPECT_TRUE(arrived == sent);
  EXPECT_NE(r.relay->client_interest() & EPOLLIN, 0u);

  // The other way.
  const std::string reply = frame(kHeaders, kEndHeaders, 1, "h") + frame(kData, kEndStream, 1, "x");
  ASSERT_TRUE(send_all(r.server, reply));
  r.relay->pump(0, EPOLLIN, kNow);
  EXPECT_EQ(read_all(r.client), reply);
  EXPECT_EQ(r.relay->state(), ConnectionRelay::State::relaying);
}

TEST(ConnectionRelay, NothingOfTheFramesPastABoundReachesTheServer) {
  Relayed r;
  r.open();
  std::string streams;
  for (std::uint32_t i = 0; i < 129; ++i)
    streams += frame(kHeaders, kEndHeaders, 2 * i + 1, request_headers("/p"));
  ASSERT_TRUE(send_all(r.client, streams));
  r.relay->pump(EPOLLIN, 0, kNow);
  EXPECT_EQ(r.relay->state(), ConnectionRelay::State::broken);
  EXPECT_EQ(r.relay->guard().broken(), "more than 128 streams open at once");
  EXPECT_EQ(read_all(r.server), "");
  EXPECT_EQ(r.relay->client_interest(), 0u);
}

TEST(ConnectionRelay, EndsWhenEitherSideCloses) {
  {
    Relayed r;
    r.open();
    // gRPC's last bytes still reach the client.
    ASSERT_TRUE(send_all(r.server, frame(kGoaway, 0, 0, std::string(8, '\0'))));
    ::close(r.server);
    r.server = -1;
    r.relay->pump(0, EPOLLIN | EPOLLHUP, kNow);
    if (r.relay->state() == ConnectionRelay::State::relaying)
      r.relay->pump(0, EPOLLIN | EPOLLHUP, kNow);
    EXPECT_EQ(r.relay->state(), ConnectionRelay::State::server_left);
    EXPECT_EQ(read_all(r.client), frame(kGoaway, 0, 0, std::string(8, '\0')));
  }
  {
    Relayed r;
    ASSERT_TRUE(send_all(r.client, "PRI * HTTP/2.0\r\n"));
    ::shutdown(r.client, SHUT_WR);
    r.relay->pump(EPOLLIN, 0, kNow);
    if (r.relay->state() == ConnectionRelay::State::opening) r.relay->pump(EPOLLIN, 0, kNow);
    EXPECT_EQ(r.relay->state(), ConnectionRelay::State::client_left);
  }
  {
    Relayed r;
    ASSERT_TRUE(send_all(r.client, "GET / HTTP/1.1\r\n\r\n"));
    r.relay->pump(EPOLLIN, 0, kNow);
    EXPECT_EQ(r.relay->state(), ConnectionRelay::State::refused_opening);
  }
}

}  // namespace
}  // namespace orvane::cortex::server
