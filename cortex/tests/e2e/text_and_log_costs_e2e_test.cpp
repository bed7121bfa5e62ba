// What a client's text and a client's ids cost the real program: a huge text tokenized
// outside the encoder's lock keeps no other text call waiting, nor do costly texts sent without
// pause, ids of control characters write little to the log, and a standard output nobody reads
// never stalls a call.

#include "common.grpc.pb.h"
#include "image_analysis.grpc.pb.h"
#include "tests/e2e/process_threads.h"
#include "tests/e2e/semantic_process.h"

#include <orvane/testing/child_process.h>
#include <orvane/testing/temp_dir.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {
namespace {

namespace ai = orvane::ai;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

semantic::EmbedTextRequest text_request(std::string text) {
  semantic::EmbedTextRequest request;
  request.set_text(std::move(text));
  return request;
}

// How long EmbedText of `text` takes, or -1 when it fails.
long long embed_ms(semantic::SemanticService::Stub& stub, const std::string& text) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  semantic::EmbeddingResponse reply;
  const auto started = Clock::now();
  const grpc::Status status = stub.EmbedText(&context, text_request(text), &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return status.ok() ? ms_since(started) : -1;
}

// 8 MiB of spaces, then 8 MiB of "7", short of the service's 16 MiB message limit by the
// message's own framing: only a few thousand bytes of it make the context.
std::string attack_text() {
  constexpr std::size_t kHalf = (8 << 20) - 16;
  return std::string(kHalf, ' ') + std::string(kHalf, '7');
}

// The victim's time while `attackers` such texts are being embedded, best of three rounds;
// the slowest attack call of all rounds goes to `attack_ms`.
long long victim_ms_beside(semantic::SemanticService::Stub& stub, int attackers,
                           long long* attack_ms) {
  const std::string attack = attack_text();
  long long best = -1;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<long long>> attacks;
    for (int i = 0; i < attackers; ++i) {
      attacks.push_back(std::async(std::launch::async, [&] { return embed_ms(stub, attack); }));
    }
    std::this_thread::sleep_for(150ms);  // the attacks have arrived and are being tokenized
    const long long victim = embed_ms(stub, "a photo of a cat");
    for (auto& call : attacks) *attack_ms = std::max(*attack_ms, call.get());
    if (victim >= 0 && (best < 0 || victim < best)) best = victim;
  }
  return best;
}

TEST(TextAndLogCostsE2e, AHugeTextKeepsNoOtherTextCallWaiting) {
  InstalledTestcatModel model;
  SemanticProcess service(model.args());
  auto stub = service.semantic();
  ASSERT_GE(embed_ms(*stub, "a photo of a cat"), 0);  // prepared and loaded

  long long one_attack = 0;
  const long long beside_one = victim_ms_beside(*stub, 1, &one_attack);
  long long four_attacks = 0;
  const long long beside_four = victim_ms_beside(*stub, 4, &four_attacks);
  std::printf(
      "victim %lld ms beside one attack (attack %lld ms), %lld ms beside four (attacks "
      "up to %lld ms)\n",
      beside_one, one_attack, beside_four, four_attacks);
  // Behind the lock the victim waited seconds; the bounds leave room for two busy cores. The
  // attack itself takes about two seconds on an idle machine, and tens where its cost grew
  // with the text's shape.
  EXPECT_GE(beside_one, 0);
  EXPECT_LT(beside_one, 400);
  EXPECT_LT(one_attack, 12000);
  EXPECT_GE(beside_four, 0);
  EXPECT_LT(beside_four, 1500);
}

// `bytes` of CJK, three bytes a character.
std::string cjk_text(std::size_t bytes) {
  static constexpr std::string_view kCharacters[] = {"猫", "写", "真", "山",
                                                     "川", "海", "空", "犬"};
  std::string text;
  text.reserve(bytes);
  for (std::size_t i = 0; text.size() + 3 <= bytes; ++i) text += kCharacters[i % 8];
  return text;
}

// Clients that send costly texts without pause hold only their share of the job slots, whatever
// the texts' size: a short text beside them is answered about as fast as alone. CTest runs a
// short attack; ORVANE_E2E_ATTACK_SECONDS=20 and ORVANE_E2E_VICTIM_MEDIAN_BOUND_MS=100 make it the
// full-size run by hand (ORVANE_E2E_ATTACKERS and ORVANE_E2E_ATTACK_BYTES set the attack).
TEST(TextAndLogCostsE2e, CostlyTextsWithoutPauseKeepShortTextsAnswered) {
  const int attackers = env_int("ORVANE_E2E_ATTACKERS", 16);
  const auto bytes = static_cast<std::size_t>(env_int("ORVANE_E2E_ATTACK_BYTES", (1 << 20) - 1));
  const int seconds = env_int("ORVANE_E2E_ATTACK_SECONDS", 3);
  const int median_bound_ms = env_int("ORVANE_E2E_VICTIM_MEDIAN_BOUND_MS", 400);
  InstalledTestcatModel model;
  SemanticProcess service(model.args());
  auto victim = semantic::SemanticService::NewStub(own_connection(service.address(), 0));
  auto attack = semantic::SemanticService::NewStub(own_connection(service.address(), 1));
  ASSERT_GE(embed_ms(*victim, "a photo of a cat"), 0);  // prepared and loaded
  std::vector<long long> alone;
  for (int i = 0; i < 5; ++i) alone.push_back(embed_ms(*victim, "a photo of a cat"));
  std::sort(alone.begin(), alone.end());

  const std::string text = cjk_text(bytes);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<int> attacks_done{0};
  std::vector<std::thread> attacking;
  for (int i = 0; i < attackers; ++i) {
    attacking.emplace_back([&] {
      while (Clock::now() < until) {
        if (embed_ms(*attack, text) >= 0) ++attacks_done;
      }
    });
  }
  std::this_thread::sleep_for(300ms);  // the attack is under way
  std::vector<long long> beside;
  while (Clock::now() < until) {
    beside.push_back(embed_ms(*victim, "a photo of a cat"));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& thread : attacking) thread.join();
  ASSERT_FALSE(beside.empty());
  std::sort(beside.begin(), beside.end());
  const long long median = beside[beside.size() / 2];
  const long long tenth_slowest = beside[beside.size() * 9 / 10];
  std::printf(
      "%d clients sending %zu bytes of CJK without pause for %d s (%d calls answered): a short "
      "EmbedText took %lld ms (median), %lld ms (90th percentile) and %lld ms at worst over %zu "
      "calls, %lld ms alone\n",
      attackers, bytes, seconds, attacks_done.load(), median, tenth_slowest, beside.back(),
      beside.size(), alone[alone.size() / 2]);
  ::testing::Test::RecordProperty("victim_median_ms", static_cast<int>(median));
  EXPECT_GE(beside.front(), 0);
  EXPECT_LT(median, median_bound_ms);
  // Behind costly texts that held every slot, one short text in several waited a second or more.
  EXPECT_LT(tenth_slowest, 4 * median_bound_ms);
  EXPECT_GT(attacks_done.load(), 0);
}

ai::DescribeImageRequest failing_describe(const std::string& id) {
  ai::DescribeImageRequest request;
  request.mutable_header()->set_request_id(id);
  request.mutable_header()->set_task_id(id);
  request.set_image_bytes("\xFF\xD8\xFF\xE0 not really a JPEG");
  // A provider nobody configured: the call fails and logs its ids.
  request.set_provider_id(id);
  request.set_model_id(id);
  request.mutable_rendition()->set_kind("thumbnail");
  return request;
}

bool describe_fails(ai::ImageAnalysisService::Stub& stub, const std::string& id) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  ai::DescribeImageResponse response;
  const grpc::Status status = stub.DescribeImage(&context, failing_describe(id), &response);
  return status.ok() && response.header().status() != ai::AI_STATUS_OK;
}

std::uintmax_t log_bytes(const fs::path& scratch) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(scratch / "log", error)) {
    total += entry.file_size(error);
  }
  return total;
}

// The log file's size once it has stopped growing.
std::uintmax_t settled_log_bytes(const fs::path& scratch) {
  std::uintmax_t last = log_bytes(scratch);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::uintmax_t now = log_bytes(scratch);
    if (now == last) return now;
    last = now;
  }
  return last;
}

TEST(TextAndLogCostsE2e, IdsOfControlCharactersWriteLittleToTheLog) {
  ServiceProcess service({.binary = ORVANE_CORTEX_BINARY, .args = {}, .env = {}});
  auto stub = ai::ImageAnalysisService::NewStub(service.channel());
  std::string id;
  for (int i = 0; i < 256; ++i) id += '\x01';
  ASSERT_TRUE(describe_fails(*stub, "warm-up"));
  const std::uintmax_t before = settled_log_bytes(service.scratch());
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(describe_fails(*stub, id));
  const std::uintmax_t per_call = (settled_log_bytes(service.scratch()) - before) / kCalls;
  std::printf("%ju bytes of log file per failed call\n", per_call);
  EXPECT_LT(per_call, 2048u);
}

TEST(TextAndLogCostsE2e, AStandardOutputNobodyReadsStallsNoCall) {
  // The program's standard output is a pipe into a process that never reads it.
  orvane::testing::TempDir scratch;
  const fs::path program = scratch.path() / "orvane_cortex";
  fs::copy_file(ORVANE_CORTEX_BINARY, program);
  const int port = free_loopback_port();
  orvane::testing::ProcessOptions options;
  options.args = {"-c", "\"$0\" --port \"$1\" | sleep 600", program.string(), std::to_string(port)};
  options.env["NO_COLOR"] = "1";
  options.env["LD_LIBRARY_PATH"] = fs::path(ORVANE_CORTEX_BINARY).parent_path().string();
  options.working_dir = scratch.path();
  orvane::testing::ChildProcess child("/bin/sh", options);

  grpc::ChannelArguments channel_args;
  channel_args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  channel_args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  channel_args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), channel_args);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s));
  auto analysis = ai::ImageAnalysisService::NewStub(channel);

  // About 400 bytes of console per call: the pipe is full after a few hundred.
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 125;
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  const auto started = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        if (!describe_fails(*analysis, "caller-" + std::to_string(t) + "-" + std::to_string(i)))
          ++failed;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  const long long calls_ms = ms_since(started);
  EXPECT_EQ(failed.load(), 0) << "calls that did not fail as asked, or did not answer";

  auto health = common::HealthService::NewStub(channel);
  long long best = -1;
  for (int round = 0; round < 3; ++round) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    common::PingResponse reply;
    const auto sent = Clock::now();
    const grpc::Status status = health->Ping(&context, common::PingRequest(), &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    const long long took = ms_since(sent);
    if (best < 0 || took < best) best = took;
  }
  std::printf("%d failing DescribeImage calls in %lld ms; then Ping in %lld ms\n",
              kThreads * kCallsEach, calls_ms, best);
  EXPECT_LT(best, 500);
}

}  // namespace
}  // namespace orvane::cortex::testing
