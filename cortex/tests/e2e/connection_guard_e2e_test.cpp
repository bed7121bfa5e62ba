// The connection gate against clients that misuse HTTP/2, through the real program: connections
// that never finish their opening are closed at the handshake deadline (and the refusals the
// gate's warning held back are all reported), and one connection that floods CONTINUATION
// frames, resets calls as fast as it opens them, or opens more calls than the server allows
// without acknowledging its settings is closed while the editor's connection is served.

#include "tests/support/http2_attacks.h"
#include "tests/support/http2_frames.h"
#include "tests/support/raw_grpc_client.h"
#include "tests/support/service_process.h"

#include "common.grpc.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvane::testing::ping_answers;

// The sum of N over the output's lines "closed N connection(s)<rest>".
std::size_t closed_count(const std::string& output, const std::string& rest) {
  const std::regex line("closed ([0-9]+) connection\\(s\\)" + rest);
  std::size_t sum = 0;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it)
    sum += std::stoul((*it)[1].str());
  return sum;
}

TEST(ConnectionGuardE2e, ConnectionsThatNeverOpenAreClosedAtTheDeadlineAndAllReported) {
  if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  if (!raise_own_open_files_limit(1024)) GTEST_SKIP() << "this process may not open enough";
  // More than the 192 descriptors below the bound can hold with the program's own, so some are
  // closed at once.
  constexpr std::size_t kStalled = 190;
  ServiceOptions options{ORVANE_CORTEX_BINARY, {}, {}, {}};
  options.open_files = std::pair{std::uint64_t{256}, std::uint64_t{256}};
  ServiceProcess service(options);
  ASSERT_TRUE(ping_answers(service.channel(), 5s));

  // Connections stopped at every place in the opening: nothing, part of the preface, the
  // preface, the preface and part of SETTINGS.
  const auto arrival = Clock::now();
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(stalled.back()->connected());
    stalled.back()->send(cut_opening(i), 1s);
  }
  // Those past the descriptor bound are closed at once.
  std::this_thread::sleep_for(1s);
  std::size_t at_once = 0;
  for (const auto& connection : stalled) at_once += connection->drain() ? 0 : 1;
  EXPECT_GT(at_once, 0u) << "the descriptor bound was not reached";
  EXPECT_LT(at_once, kStalled);

  // Every one of them is closed within 12 s of its arrival.
  for (const auto& connection : stalled) {
    const auto left = arrival + 12s - Clock::now();
    EXPECT_TRUE(connection->closed_within(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::max(left, Clock::duration{}))));
  }
  const auto closed = Clock::now();
  // A new client is answered within 15 s of their arrival.
  EXPECT_TRUE(ping_answers(orvane::testing::loopback_channel(service.port()),
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::max(arrival + 15s - Clock::now(), Clock::duration{1ms}))))
      << service.output();
  EXPECT_TRUE(ping_answers(service.channel(), 5s)) << "the editor's connection was dropped";

  // The warnings count every connection, those held back included, with no further refusal.
  const auto reported = [&] {
    const std::string output = service.output();
    return closed_count(output, " at once") == at_once &&
           closed_count(output, " that sent no HTTP/2 preface") == kStalled - at_once;
  };
  while (!reported() && Clock::now() < closed + 3s) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(reported()) << at_once << " closed at once\n" << service.output();
}

class FloodE2e : public ::testing::Test {
 protected:
  // Pings the editor's connection every 50 ms while `attack` runs; true if each was answered.
  template <typename Attack>
  AttackResult while_pinging(Attack attack) {
    std::atomic<bool> done{false};
    std::atomic<bool> all_answered{true};
    std::thread pinger([&] {
      while (!done) {
        if (!ping_answers(service.channel(), 2s)) all_answered = false;
        std::this_thread::sleep_for(50ms);
      }
    });
    const AttackResult result = attack(service.port());
    done = true;
    pinger.join();
    EXPECT_TRUE(all_answered) << "a Ping on the editor's connection failed";
    return result;
  }

  // Waits briefly for the gate's warning about one closed connection.
  bool warned(const std::string& reason) {
    const auto end = Clock::now() + 2s;
    while (Clock::now() < end) {
      if (closed_count(service.output(), ": " + reason) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  ServiceProcess service{ServiceOptions{ORVANE_CORTEX_BINARY, {}, {}, {}}};
};

TEST_F(FloodE2e, AnEndlessHeaderBlockIsClosed) {
  for (const std::size_t payload : {std::size_t{4000}, std::size_t{0}}) {
    SCOPED_TRACE(payload);
    const AttackResult result =
        while_pinging([payload](int port) { return flood_continuations(port, payload, 3s); });
    EXPECT_TRUE(result.closed) << result.frames << " frames in " << result.took.count() << " ms";
  }
  EXPECT_TRUE(warned("a header block over 65536 bytes")) << service.output();
}

TEST_F(FloodE2e, RapidResetsAreClosed) {
  const AttackResult result = while_pinging([](int port) { return rapid_reset(port, 3s); });
  EXPECT_TRUE(result.closed) << result.frames << " frames in " << result.took.count() << " ms";
  EXPECT_TRUE(warned("more than 100 stream resets in 1000 ms, more than the calls completed"))
      << service.output();
}

// Clients that reconnect as soon as they are closed bring a fresh connection each time, but not
// a fresh budget: while they flood, another connection that resets its calls is closed at its
// first few resets rather than at its 101st, and the editor's connection is answered throughout.
TEST_F(FloodE2e, ReconnectingResetsAreClosedAtOnce) {
  constexpr int kAttackers = 8;
  constexpr int kProbes = 3;
  constexpr int kMostResets = 150;  // a probe's, if nothing closes it
  // The resets a probe gets through while the others flood; the connection's own budget is 100.
  constexpr int kFewResets = 20;
  std::vector<int> probe_resets;
  const AttackResult attackers = while_pinging([&](int port) {
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    const auto give_up = Clock::now() + 60s;
    std::vector<std::thread> flooders;
    for (int i = 0; i < kAttackers; ++i) {
      flooders.emplace_back([&] {
        while (!stop && Clock::now() < give_up) {
          if (rapid_reset(port, 1s).closed) closed = true;
        }
      });
    }
    std::this_thread::sleep_for(1s);
    for (int probe = 0; probe < kProbes; ++probe) {
      RawConnection connection(port);
      connection.send(http2::client_opening(), 2s);
      int resets = 0;
      for (std::uint32_t id = 1; resets < kMostResets && !connection.closed(); id += 2) {
        const std::string reset =
            http2::frame(http2::kHeaders, http2::kEndHeaders, id,
                         http2::request_headers("/common.HealthService/Ping")) +
            http2::frame(http2::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
        if (!connection.send(reset, 2s)) break;
        ++resets;
        if (connection.closed_within(50ms)) break;
      }
      probe_resets.push_back(resets);
    }
    stop = true;
    for (auto& flooder : flooders) flooder.join();
    AttackResult result;
    result.closed = closed;
    return result;
  });
  EXPECT_TRUE(attackers.closed) << "the attackers were never closed";
  ASSERT_EQ(probe_resets.size(), std::size_t{kProbes});
  for (const int resets : probe_resets) EXPECT_LE(resets, kFewResets);
  EXPECT_TRUE(warned("more than 400 stream resets in 1000 ms across connections"))
      << service.output();
}

TEST_F(FloodE2e, StreamsPastTheBoundAreClosedWithoutASettingsAcknowledgement) {
  const AttackResult allowed = open_streams(service.port(), 128, 1s);
  EXPECT_FALSE(allowed.closed) << "128 streams are allowed";
  const AttackResult past = open_streams(service.port(), 129, 1s);
  EXPECT_TRUE(past.closed);
  EXPECT_EQ(past.frames, 129u);
  EXPECT_TRUE(warned("more than 128 streams open at once")) << service.output();
  EXPECT_TRUE(ping_answers(service.channel(), 5s));
}

// Header blocks under the gate's bound reach gRPC, which answers a call with too much metadata
// with its own status as before; the connection is not closed for it.
TEST_F(FloodE2e, MetadataUnderTheBlockBoundGetsGrpcsOwnAnswer) {
  auto stub = common::HealthService::NewStub(service.channel());
  struct Case {
    std::size_t bytes;
    grpc::StatusCode code;
  };
  // Larger metadata meets gRPC's harder limit, which it answers with 8 or 14 by chance.
  for (const Case c :
       {Case{1000, grpc::StatusCode::OK}, Case{20000, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    SCOPED_TRACE(c.bytes);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    std::string value(c.bytes, 'v');
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('!' + i * 7 % 90);
    context.AddMetadata("x-large", value);
    common::PingResponse reply;
    EXPECT_EQ(stub->Ping(&context, common::PingRequest(), &reply).error_code(), c.code);
  }
  std::this_thread::sleep_for(1500ms);  // past the second the gate gathers a warning for
  EXPECT_EQ(closed_count(service.output(), ": a header block"), 0u) << service.output();
}

}  // namespace
}  // namespace orvane::cortex::testing
