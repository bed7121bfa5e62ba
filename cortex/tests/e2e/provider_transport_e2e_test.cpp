// The provider transport through the real program against a scripted provider on loopback:
// calls in a row share one connection, and hundreds of held calls under a 256-descriptor
// limit all succeed without the program starting a thread per call.

#include "tests/e2e/chat_upstream.h"
#include "tests/e2e/describe_load.h"
#include "tests/e2e/provider_service.h"
#include "tests/support/fake_http/fake_http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace orvane::cortex::testing
