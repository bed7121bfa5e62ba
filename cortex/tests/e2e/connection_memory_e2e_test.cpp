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

void expect_ping_answered(const std::shared_ptr<grpc::Channel>& channel) {
  auto reply = raw_call(channel, "/common.HealthService/Ping", {""}, 10s);
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_EQ(reply.messages.size(), 1u);
  EXPECT_EQ(reply.messages[0], from_hex("0A 02 4F 4B"));
}

TEST(StalledConnectionE2e, BoundsItsMemoryAndOthersAreStillServed) {
  ServiceProcess service(largest_limit_service());
  const pid_t pid = service.child().pid();
  expect_ping_answered(service.channel());
  const Memory before = memory_of(pid);
  {
    StalledStreams stalled(service.port(), kPath, kStalledStreams, kAnnouncedBytes);
    // Until the server lets no more in: what it accepted stops growing. Unbounded, it would
    // take the cap times the announced size.
    std::size_t accepted = 0;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(300ms);
      const std::size_t now = stalled.body_bytes_sent();
      if (now == accepted && now > 0) break;
      accepted = now;
    }
    const Memory held = memory_of(pid);
    EXPECT_EQ(stalled.streams_opened(), server::kMaxStreamsPerConnection);
    EXPECT_LT(held.peak, before.rss + kMaxGrowth)
        << "held " << (held.peak - before.rss) / kMiB << " MiB for "
        << stalled.body_bytes_sent() / kMiB << " MiB of stalled request bodies";
    EXPECT_TRUE(stalled.connection_open());
    // Other clients, on connections of their own, are answered meanwhile.
    expect_ping_answered(orvane::testing::loopback_channel(service.port()));
    expect_ping_answered(service.channel());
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
