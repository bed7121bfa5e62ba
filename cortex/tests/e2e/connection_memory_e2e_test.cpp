// One connection that opens many calls and stalls each in the middle of a large request body
// must not take the server's memory with it: the server lets it open only its cap of calls
// at once, stops taking their bodies once its quota is spent, and keeps answering other
// clients; a request of the largest size still arrives whole.

#include "server/listener.h"
#include "tests/support/raw_grpc_client.h"
#include "tests/support/service_process.h"
#include "tests/support/stalled_streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace orvane::cortex::testing {
namespace {

using namespace std::chrono_literals;
using orvane::testing::expect_status;
using orvane::testing::from_hex;
using orvane::testing::raw_call;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr int kStalledStreams = 200;
// The largest request size a service accepts; the semantic service is configured to it.
constexpr std::size_t kLargest = 67108864;
// Each stalled call announces a request this large.
constexpr std::uint32_t kAnnouncedBytes = 60 * kMiB;
constexpr char kPath[] = "/semantic.SemanticService/EmbedImage";
// What the stalled connection may add to the server's resident memory: gRPC resets calls
// once the quota is spent, but the windows it granted before can still be filled.
constexpr std::size_t kMaxGrowth = 3 * server::kServerMemoryQuota;

// An EmbedImage request of exactly `bytes` bytes: only its image field, which the handler
// refuses for the missing format hint once the request has arrived whole.
std::string image_request_of_size(std::size_t bytes) {
  const std::size_t pixels = bytes - 1 - 4;  // the field's tag and four-byte length
  std::string request(1, '\x12');
  std::size_t length = pixels;
  for (int i = 0; i < 3; ++i, length >>= 7)
    request.push_back(static_cast<char>(length % 128 + 128));
  request.push_back(static_cast<char>(length));
  request.resize(bytes, '\x01');
  return request;
}

ServiceOptions largest_limit_service() {
  return {ORVANE_CORTEX_BINARY, {"--max-message-bytes", std::to_string(kLargest)}, {}};
}

// `which` and the service's log say, on a failure, which connection waited and what the
// service was doing meanwhile.
void expect_ping_answered(const std::shared_ptr<grpc::Channel>& channel, std::string_view which,
                          const ServiceProcess& service) {
  const auto started = std::chrono::steady_clock::now();
  auto reply = raw_call(channel, "/common.HealthService/Ping", {""}, 10s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(reply.status.ok()) << which << " after " << waited.count()
                                 << " ms: " << reply.status.error_message() << "\nservice log:\n"
                                 << service.output() << service.errors();
  ASSERT_EQ(reply.messages.size(), 1u);
  EXPECT_EQ(reply.messages[0], from_hex("0A 02 4F 4B"));
}

TEST(StalledConnectionE2e, BoundsItsMemoryAndOthersAreStillServed) {
  ServiceProcess service(largest_limit_service());
  const pid_t pid = service.child().pid();
  expect_ping_answered(service.channel(), "the first connection, before the stall", service);
  const Memory before = memory_of(pid);
  {
    StalledStreams stalled(service.port(), kPath, kStalledStreams, kAnnouncedBytes);
    // Until the server lets no more in: what it accepted stops growing. Unbounded, it would
    // take the cap times the announced size.
    std::size_t accepted = 0;
    const auto stalling = std::chrono::steady_clock::now();
    for (auto end = stalling + 20s; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(300ms);
      const std::size_t now = stalled.body_bytes_sent();
      if (now == accepted && now > 0) break;
      accepted = now;
    }
    SCOPED_TRACE("the stalled calls' bodies stopped after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - stalling)
                                    .count()) +
                 " ms");
    const Memory held = memory_of(pid);
    EXPECT_EQ(stalled.streams_opened(), server::kMaxStreamsPerConnection);
    EXPECT_LT(held.peak, before.rss + kMaxGrowth)
        << "held " << (held.peak - before.rss) / kMiB << " MiB for "
        << stalled.body_bytes_sent() / kMiB << " MiB of stalled request bodies";
    EXPECT_TRUE(stalled.connection_open());
    // Other clients, on connections of their own, are answered meanwhile.
    expect_ping_answered(orvane::testing::loopback_channel(service.port()),
                         "a new connection, amid the stall", service);
    expect_ping_answered(service.channel(), "the first connection, amid the stall", service);
  }
  // What the stalled calls held is given back to the quota: a request of the largest size
  // arrives whole and reaches its handler, which refuses it for the missing hint.
  expect_status(raw_call(orvane::testing::loopback_channel(service.port()), kPath,
                         {image_request_of_size(kLargest)}, 60s),
                grpc::StatusCode::INVALID_ARGUMENT, "image_format_hint must be rgba8:WxH");
}

// One byte over the limit the router answers itself, as without a quota.
TEST(StalledConnectionE2e, OneByteOverTheLargestLimitGetsTheRoutersAnswer) {
  ServiceProcess service(largest_limit_service());
  expect_status(raw_call(service.channel(), kPath, {image_request_of_size(kLargest + 1)}, 60s),
                grpc::StatusCode::OUT_OF_RANGE,
                "Error, decoded message length too large: found 67108865 bytes, the limit is: "
                "67108864 bytes");
}

}  // namespace
}  // namespace orvane::cortex::testing
