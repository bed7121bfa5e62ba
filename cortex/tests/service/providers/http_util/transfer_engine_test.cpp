// The transfer engine against scripted servers on loopback: connections are kept and reused,
// bounded per host, kept per host whatever another host does, held calls add no threads, a
// call waiting for a connection can be abandoned, and a process out of descriptors gets an
// error that says so.

#include "service/providers/http_util/transfer_engine.h"

#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/exchange.h"
#include "tests/support/fake_http/fake_http_server.h"
#include "tests/support/fake_http/run_to_completion.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <thread>
#include <vector>

namespace orvane::cortex::service::providers::http_util {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeServerOptions;
using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

FakeReply held_reply(std::chrono::milliseconds hold) {
  FakeReply reply = FakeReply::json(200, "{}");
  reply.head_delay = hold;
  return reply;
}

asio::awaitable<image_analysis::ProviderResult<HttpResponse>> post_to(
    HttpClient& client, const FakeHttpServer& server) {
  // The exchange holds on to the body until it ends.
  static const Json body = Json::object();
  return send_with_retry(client, server.base_url() + "/v1/chat", {}, std::nullopt, body, 0);
}

// Runs `calls` posts to each server at once, reads their replies and returns how many were read
// whole. (A reply dropped unread takes its connection with it.)
std::size_t post_concurrently(HttpClient& client, std::size_t calls,
                              std::initializer_list<const FakeHttpServer*> servers) {
  asio::io_context io;
  std::size_t succeeded = 0;
  for (const FakeHttpServer* server : servers) {
    for (std::size_t i = 0; i < calls; ++i) {
      asio::co_spawn(
          io,
          [&, server]() -> asio::awaitable<void> {
            auto sent = co_await post_to(client, *server);
            if (!sent.ok()) co_return;
            auto read = co_await read_json_body(std::move(sent.value()));
            if (read.ok()) ++succeeded;
          },
          asio::detached);
    }
  }
  io.run();
  return succeeded;
}

// The server is declared first so that it goes last: the engine closes its kept connections
// before the server waits for them.
class TransferEngineTest : public ::testing::Test {
 protected:
  explicit TransferEngineTest(TransferSettings settings = {}, std::size_t server_threads = 8)
      : server(FakeServerOptions{.keep_alive = true, .threads = server_threads}),
        engine(settings),
        client(build_http_client(engine).value()) {}

  asio::awaitable<image_analysis::ProviderResult<HttpResponse>> post() {
    return post_to(*client, server);
  }

  std::size_t post_concurrently(std::size_t calls) {
    return http_util::post_concurrently(*client, calls, {&server});
  }

  FakeHttpServer server;
  TransferEngine engine;
  HttpClientHandle client;
};

TEST_F(TransferEngineTest, CallsInARowShareOneConnection) {
  server.set_standing_reply(FakeReply::json(200, "{}"));
  for (int i = 0; i < 10; ++i) {
    auto sent = testing::run_to_completion(post());
    ASSERT_TRUE(sent.ok()) << i;
    auto body = testing::run_to_completion(read_json_body(std::move(sent.value())));
    ASSERT_TRUE(body.ok()) << i;
  }
  EXPECT_EQ(server.requests().size(), 10u);
  EXPECT_EQ(server.connections(), 1u);
}

class BoundedEngine : public TransferEngineTest {
 protected:
  BoundedEngine() : TransferEngineTest(TransferSettings{.max_host_connections = 2}) {}
};

TEST_F(BoundedEngine, CallsPastTheBoundWaitForAFreeConnection) {
  server.set_standing_reply(held_reply(100ms));
  EXPECT_EQ(post_concurrently(8), 8u);
  EXPECT_EQ(server.requests().size(), 8u);
  EXPECT_EQ(server.peak_in_flight(), 2u);
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(BoundedEngine, ACallWaitingForAConnectionCanBeAbandoned) {
  server.set_standing_reply(held_reply(300ms));
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  std::size_t finished = 0;
  bool abandoned = false;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { finished += (co_await post()).ok(); }, asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        auto race = post() || timer.async_wait(asio::use_awaitable);
        abandoned = (co_await std::move(race)).index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(finished, 2u);
  EXPECT_TRUE(abandoned);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.requests().size(), 2u);
}

// Two hosts on one engine at the default bound of 64 connections per host; libcurl tells hosts
// apart by name and port, and these differ in both.
class TwoHosts : public ::testing::Test {
 protected:
  static constexpr std::size_t kServerThreads = 64;

  FakeHttpServer first{FakeServerOptions{.keep_alive = true, .threads = kServerThreads}};
  FakeHttpServer second{
      FakeServerOptions{.keep_alive = true, .threads = kServerThreads, .address = "127.0.0.2"}};
  TransferEngine engine;
  HttpClientHandle client = build_http_client(engine).value();
};

TEST_F(TwoHosts, WavesToBothKeepEachHostsConnections) {
  first.set_standing_reply(held_reply(30ms));
  second.set_standing_reply(held_reply(30ms));
  constexpr std::size_t kWaves = 10;
  constexpr std::size_t kCallsPerHost = 40;
  for (std::size_t wave = 0; wave < kWaves; ++wave)
    ASSERT_EQ(post_concurrently(*client, kCallsPerHost, {&first, &second}), 2 * kCallsPerHost);
  RecordProperty("first_host_connections", std::to_string(first.accepted_connections()));
  RecordProperty("second_host_connections", std::to_string(second.accepted_connections()));
  for (const FakeHttpServer* server : {&first, &second}) {
    EXPECT_EQ(server->requests().size(), kWaves * kCallsPerHost);
    EXPECT_LE(server->accepted_connections(), kCallsPerHost);
  }
}

TEST_F(TwoHosts, OneHostHoldingItsBoundLeavesTheOtherItsKeptConnection) {
  const auto hold = 3s;
  first.set_standing_reply(held_reply(hold));
  second.set_standing_reply(FakeReply::json(200, "{}"));
  std::size_t held = 0;
  std::thread holder(
      [&] { held = post_concurrently(*client, kDefaultMaxHostConnections, {&first}); });
  ASSERT_TRUE(first.wait_for_requests(kDefaultMaxHostConnections, 10s));
  for (int i = 0; i < 20; ++i) {
    auto sent = testing::run_to_completion(post_to(*client, second));
    ASSERT_TRUE(sent.ok()) << i;
    ASSERT_TRUE(testing::run_to_completion(read_json_body(std::move(sent.value()))).ok()) << i;
  }
  // Only counts while the first host's connections are all in use.
  EXPECT_FALSE(first.wait_for_finished_replies(1, 0ms));
  holder.join();
  RecordProperty("second_host_connections", std::to_string(second.accepted_connections()));
  EXPECT_EQ(held, kDefaultMaxHostConnections);
  EXPECT_EQ(second.requests().size(), 20u);
  EXPECT_EQ(second.accepted_connections(), 1u);
}

class ManyHeldCalls : public TransferEngineTest {
 protected:
  ManyHeldCalls() : TransferEngineTest({}, 64) {}
};

TEST_F(ManyHeldCalls, AddNoThreads) {
  server.set_standing_reply(held_reply(0ms));
  ASSERT_EQ(post_concurrently(1), 1u);  // the engine's thread is up
  const std::size_t before = thread_count();
  std::size_t during = 0;
  server.set_standing_reply(held_reply(1s));
  std::thread counter([&] {
    if (server.wait_for_requests(1 + 60, 10s)) during = thread_count();
  });
  EXPECT_EQ(post_concurrently(60), 60u);
  counter.join();
  // The counting thread itself is the one more.
  EXPECT_GT(during, 0u);
  EXPECT_LE(during, before + 1);
}

// Lowers the descriptor limit to what is open now and fills it; restores both on the way out.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = 4096 < saved_.rlim_cur ? 4096 : saved_.rlim_cur;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(TransferEngineTest, RunningOutOfDescriptorsIsATransportErrorThatSaysSo) {
  server.set_standing_reply(FakeReply::json(200, "{}"));
  ASSERT_EQ(post_concurrently(1), 1u);  // the engine's thread is up
  FakeHttpServer fresh;                 // no connection to it is kept yet
  asio::io_context io;
  asio::steady_timer reactor_up(io);  // its descriptors are taken before the limit is
  std::optional<image_analysis::ProviderResult<HttpResponse>> listed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        listed.emplace(co_await list_models_with_retry(*client, fresh.base_url() + "/models", {},
                                                       std::nullopt, 0));
      },
      asio::detached);
  {
    DescriptorsExhausted exhausted;
    io.run();
  }
  ASSERT_TRUE(listed && !listed->ok());
  EXPECT_EQ(listed->error().message(),
            "provider model-list transport error: connect (could not open a socket: Too many open "
            "files)");
  EXPECT_TRUE(fresh.requests().empty());
}

}  // namespace
}  // namespace orvane::cortex::service::providers::http_util
