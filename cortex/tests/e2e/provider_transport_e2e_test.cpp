// The provider transport through the real program against a scripted provider on loopback:
// calls in a row share one connection, hundreds of held calls under a 256-descriptor limit
// all succeed without the program starting a thread per call, bitmap conversions leave the
// serving threads free, and megabytes of client ids cost a failed call a bounded log line.

#include "tests/e2e/chat_upstream.h"
#include "tests/e2e/describe_load.h"
#include "tests/e2e/provider_service.h"
#include "tests/support/fake_http/fake_http_server.h"

#include "common.grpc.pb.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "sk-e2e-transport";

FakeReply described(std::chrono::milliseconds hold) {
  FakeReply reply = FakeReply::json(200, chat_reply(R"({"description": "a cat", "tags": []})"));
  reply.head_delay = hold;
  return reply;
}

class ProviderTransportE2e : public ::testing::Test {
 protected:
  // One server thread per connection the program may keep to it (64 by default).
  FakeHttpServer upstream{FakeServerOptions{.keep_alive = true, .threads = 72}};
  ProviderService service{chat_profile(upstream.base_url())};
  std::string credential = service.register_credential(kSecret);
};

TEST_F(ProviderTransportE2e, CallsInARowShareOneConnection) {
  upstream.set_standing_reply(described(0ms));
  for (int i = 0; i < 10; ++i) {
    const DescribeLoad load =
        describe_concurrently(*service.analysis, "e2e_chat", credential, 1, 1);
    ASSERT_EQ(load.succeeded, 1u) << (load.failures.empty() ? "" : load.failures[0]);
  }
  EXPECT_EQ(upstream.requests().size(), 10u);
  EXPECT_EQ(upstream.connections(), 1u);
}

TEST_F(ProviderTransportE2e, HeldCallsUnderA256DescriptorLimitAllSucceedOnTheProgramsThreads) {
  const pid_t pid = service.process().child().pid();
  const rlimit limit{256, 256};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  upstream.set_standing_reply(described(0ms));
  ASSERT_EQ(describe_concurrently(*service.analysis, "e2e_chat", credential, 1, 1).succeeded, 1u);
  const ProcessCounts before = process_counts(pid);

  upstream.set_standing_reply(described(400ms));
  PeakCounts peaks(pid);
  const DescribeLoad load =
      describe_concurrently(*service.analysis, "e2e_chat", credential, 300, 300);
  const ProcessCounts peak = peaks.stop();
  EXPECT_EQ(load.succeeded, 300u) << (load.failures.empty() ? "" : load.failures[0]);
  EXPECT_EQ(upstream.peak_in_flight(), 64u);
  // gRPC core's executor grows to two threads per processor under load, whatever the number
  // of calls; a thread per call would be hundreds more.
  const std::size_t grpc_executor = 2 * std::max(1u, std::thread::hardware_concurrency());
  EXPECT_LE(peak.threads, before.threads + grpc_executor + 4)
      << "before " << before.threads << "; at the peak " << peaks.peak_thread_names();
  EXPECT_LT(peak.descriptors, 256u);
  service.expect_never_shown(kSecret);
}

// A bottom-up bitmap of `bits` (1 or 24) bits per pixel, every row present.
std::string bitmap(std::uint32_t width, std::uint32_t height, std::uint16_t bits) {
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::uint32_t row = (width * bits + 31) / 32 * 4;
  const std::uint32_t palette = bits == 1 ? 8 : 0;
  const std::uint32_t offset = 14 + 40 + palette;
  std::string bmp = "BM" + u32(offset + row * height) + u32(0) + u32(offset);
  bmp += u32(40) + u32(width) + u32(height) + u16(1) + u16(bits) + u32(0) + u32(row * height) +
         u32(2835) + u32(2835) + u32(bits == 1 ? 2 : 0) + u32(0);
  if (bits == 1) bmp += std::string("\0\0\0\0\xFF\xFF\xFF\0", 8);
  std::string pixels(std::size_t(row) * height, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = char(i * 131 % 251);
  return bmp + pixels;
}

// Concurrent DescribeImage calls with a bitmap, `calls` at once, and the slowest Ping sent
// meanwhile; each call's status.
struct BitmapLoad {
  std::vector<orvane::ai::AiResponseStatus> statuses;
  double slowest_ping_ms = 0;
  double seconds = 0;
};

BitmapLoad describe_bitmaps(ProviderService& service, const std::string& credential,
                            const std::string& image, int calls) {
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
  auto pinging = std::async(std::launch::async, [&] { return slowest_ping(service, done); });
  BitmapLoad load;
  load.statuses.resize(calls);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < calls; ++i) {
    callers.emplace_back([&, i] {
      orvane::ai::DescribeImageRequest request;
      request.set_provider_id("e2e_chat");
      request.mutable_header()->set_credential_ref(credential);
      request.set_image_bytes(image);
      orvane::ai::DescribeImageResponse response;
      auto context = context_for(std::chrono::seconds(120));
      EXPECT_TRUE(service.analysis->DescribeImage(context.get(), request, &response).ok());
      load.statuses[i] = response.header().status();
    });
  }
  for (auto& caller : callers) caller.join();
  load.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  finished.set_value();
  load.slowest_ping_ms = pinging.get();
  return load;
}

// Bitmaps are decoded and re-encoded on the blocking pool, a few at a time: Ping keeps
// answering at once while many convert. A one-bit bitmap whose pixels outnumber the bytes
// the provider takes is refused from its header. ORVANE_E2E_BITMAP_SIDE and
// ORVANE_E2E_BITMAP_CALLS make the load larger by hand.
TEST_F(ProviderTransportE2e, BitmapConversionsLeavePingPrompt) {
  upstream.set_standing_reply(described(0ms));
  const char* side_text = std::getenv("ORVANE_E2E_BITMAP_SIDE");
  const char* calls_text = std::getenv("ORVANE_E2E_BITMAP_CALLS");
  const std::uint32_t side = side_text ? std::atoi(side_text) : 600;
  const int calls = calls_text ? std::atoi(calls_text) : 8;

  const BitmapLoad converted = describe_bitmaps(service, credential, bitmap(side, side, 24), calls);
  for (const auto status : converted.statuses) EXPECT_EQ(status, orvane::ai::AI_STATUS_OK);
  EXPECT_EQ(upstream.requests().size(), std::size_t(calls));
  ASSERT_FALSE(upstream.requests().empty());
  EXPECT_NE(upstream.requests()[0].body.find("data:image/png;base64,"), std::string::npos);
  EXPECT_LT(converted.slowest_ping_ms, 1500.0);

  // 8192 x 4000 pixels in 4 MB: more pixels than the profile's 4 MiB limit allows.
  const BitmapLoad refused = describe_bitmaps(service, credential, bitmap(8192, 4000, 1), calls);
  for (const auto status : refused.statuses) EXPECT_NE(status, orvane::ai::AI_STATUS_OK);
  EXPECT_EQ(upstream.requests().size(), std::size_t(calls));
  // Converted on the serving threads, each of these took seconds and held Ping as long.
  EXPECT_LT(refused.slowest_ping_ms, 1500.0);
  std::printf(
      "converted %d bitmaps of %ux%u in %.2f s, slowest Ping %.1f ms; refused %d in %.2f "
      "s, slowest Ping %.1f ms\n",
      calls, side, side, converted.seconds, converted.slowest_ping_ms, calls, refused.seconds,
      refused.slowest_ping_ms);
}

// A failed call whose ids are megabytes adds a line of a few kilobytes to the program's
// output (and its log file, written from the same line).
TEST_F(ProviderTransportE2e, MegabyteIdsCostAFailedCallABoundedLine) {
  const std::size_t before = service.process().output().size();
  const std::string huge(2'000'000, 'q');
  for (int i = 0; i < 3; ++i) {
    orvane::ai::DescribeImageRequest request;
    request.mutable_header()->set_request_id(huge);
    request.mutable_header()->set_task_id(huge);
    request.set_provider_id("no_such_provider");
    request.set_image_bytes("GIF89a");
    orvane::ai::DescribeImageResponse response;
    auto context = context_for(std::chrono::seconds(30));
    ASSERT_TRUE(service.analysis->DescribeImage(context.get(), request, &response).ok());
    EXPECT_NE(response.header().status(), orvane::ai::AI_STATUS_OK);
  }
  // Lines reach the output as they are written; give the last one a moment.
  std::size_t grown = 0;
  for (int i = 0; i < 100 && grown == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::string output = service.process().output();
    if (output.find("cut, 2000000 bytes") != std::string::npos) grown = output.size() - before;
  }
  EXPECT_GT(grown, 0u);
  EXPECT_LT(grown, 3u * 4096);
  std::printf("three failed calls with 2 MB ids added %zu bytes of output\n", grown);
}

}  // namespace
}  // namespace orvane::cortex::testing
