// What provider texts and stored secrets cost the real program, against a scripted chat
// provider on loopback, with a Ping on a connection of its own meanwhile:
//   - 8 DescribeImage calls at once whose answer JSON holds a key of 15 MB of "." and then of
//     letters: the program's peak resident memory for each (a fresh program each), their ratio,
//     and the slowest Ping;
//   - with 100 credentials of 1 MiB registered, 16 threads of failing DescribeImage for a while:
//     the median and slowest failing call, and the slowest Ping; the same with none registered.
// With --baseline, the same runs against a second build of the program.
//
//   cortex_provider_texts_bench [--binary PATH] [--baseline PATH] [--seconds N] [--key-mb N]

#include "common.grpc.pb.h"
#include "tests/e2e/chat_upstream.h"
#include "tests/e2e/describe_load.h"
#include "tests/e2e/provider_service.h"
#include "tests/support/fake_http/fake_http_server.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string binary = ORVANE_CORTEX_BINARY;
  std::optional<std::string> baseline;
  int seconds = 10;
  std::size_t key_mb = 15;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The program's peak resident memory so far (VmHWM), in MiB.
double peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Pings the program on a connection of its own, one after another, until stopped; the slowest.
class Pinger {
 public:
  explicit Pinger(const std::string& address) {
    grpc::ChannelArguments args;
    args.SetInt("orvane.bench.own_connection", 1);  // no subchannel shared with the calls
    health_ = ::common::HealthService::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
    thread_ = std::thread([this] {
      for (int i = 0; i < 1'000'000 && !stop_; ++i) {
        ::common::PingRequest request;
        ::common::PingResponse response;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        const auto started = Clock::now();
        const bool ok = health_->Ping(&context, request, &response).ok();
        const double took = ms_since(started);
        if (ok) slowest_ = std::max(slowest_.load(), took);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  double stop() {
    stop_ = true;
    thread_.join();
    return slowest_;
  }

 private:
  std::unique_ptr<::common::HealthService::Stub> health_;
  std::atomic<bool> stop_ = false;
  std::atomic<double> slowest_ = 0;
  std::thread thread_;
};

struct KeyRun {
  double peak_mib = 0;
  double slowest_ping_ms = 0;
  double median_call_ms = 0;
  std::size_t failed = 0;
};

KeyRun run_key(const std::string& binary, char filler, std::size_t key_bytes) {
  FakeHttpServer upstream(FakeServerOptions{.keep_alive = true, .threads = 16});
  const nlohmann::json answer = {
      {"description", "a cat"}, {"tags", {"cat"}}, {std::string(key_bytes, filler), 1}};
  upstream.set_standing_reply(FakeReply::json(200, chat_reply(answer.dump())));
  ProviderService service(chat_profile(upstream.base_url(), "bench_chat"), {}, binary);
  const std::string credential = service.register_credential("sk-bench-0123456789");
  const pid_t pid = service.process().child().pid();
  Pinger pinger(service.process().address());
  KeyRun run;
  std::vector<double> latencies;
  for (int round = 0; round < 3; ++round) {
    const DescribeLoad load =
        describe_concurrently(*service.analysis, "bench_chat", credential, 8, 8);
    run.failed += 8 - load.succeeded;
    if (!load.failures.empty()) std::cerr << "failed: " << load.failures[0] << "\n";
    latencies.insert(latencies.end(), load.latencies_ms.begin(), load.latencies_ms.end());
  }
  run.slowest_ping_ms = pinger.stop();
  run.peak_mib = peak_mib(pid);
  run.median_call_ms = percentile(latencies, 0.5);
  return run;
}

struct FailingRun {
  std::size_t calls = 0;
  std::size_t answered_ok = 0;  // calls that did not fail as the provider was told to
  double median_ms = 0;
  double slowest_ms = 0;
  double slowest_ping_ms = 0;
};

FailingRun run_failing(const std::string& binary, std::size_t stored, int seconds) {
  FakeHttpServer upstream(FakeServerOptions{.keep_alive = true, .threads = 24});
  upstream.set_standing_reply(FakeReply::json(
      401, R"({"error":{"message":"Incorrect API key provided: sk-bench-01234...","type":"x"}})"));
  ProviderService service(chat_profile(upstream.base_url(), "bench_chat"), {}, binary);
  for (std::size_t i = 0; i < stored; ++i) {
    std::string secret(1 << 20, 'x');
    for (std::size_t at = 0; at < secret.size(); at += 89) secret[at] = char('a' + (i + at) % 26);
    secret.replace(0, 20, "sk-stored-" + std::to_string(1'000'000'000 + i));
    if (service.register_credential(secret).empty()) std::cerr << "a registration failed\n";
  }
  const std::string credential = service.register_credential("sk-bench-0123456789");
  Pinger pinger(service.process().address());
  std::vector<std::vector<double>> latencies(16);
  std::vector<std::size_t> ok(16, 0);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1'000'000 && Clock::now() < until; ++i) {
        const DescribeLoad load =
            describe_concurrently(*service.analysis, "bench_chat", credential, 1, 1);
        ok[t] += load.succeeded;
        latencies[t].insert(latencies[t].end(), load.latencies_ms.begin(), load.latencies_ms.end());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  FailingRun run;
  std::vector<double> all;
  for (std::size_t t = 0; t < 16; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    run.answered_ok += ok[t];
  }
  run.calls = all.size();
  run.median_ms = percentile(all, 0.5);
  run.slowest_ms = percentile(all, 1.0);
  run.slowest_ping_ms = pinger.stop();
  return run;
}

void measure(const std::string& title, const std::string& binary, const Options& options) {
  std::printf("\n%s\n", title.c_str());
  const std::size_t key_bytes = options.key_mb * 1'000'000;
  const KeyRun letters = run_key(binary, 'a', key_bytes);
  const KeyRun dots = run_key(binary, '.', key_bytes);
  std::printf(
      "| answer key of %zu MB, 8 calls at once x3 | peak RSS MiB | median call ms | "
      "slowest Ping ms | failed |\n|---|---|---|---|---|\n",
      options.key_mb);
  for (const auto& [name, run] : {std::pair{"letters", letters}, std::pair{"dots", dots}})
    std::printf("| %s | %.0f | %.0f | %.1f | %zu |\n", name, run.peak_mib, run.median_call_ms,
                run.slowest_ping_ms, run.failed);
  std::printf("peak RSS dots over letters: %.2f (bound: 1.5 x letters + 64 MiB = %.0f MiB)\n",
              dots.peak_mib / letters.peak_mib, 1.5 * letters.peak_mib + 64);
  std::printf(
      "\n| failing DescribeImage, 16 threads, %d s | calls | median ms | slowest ms | "
      "slowest Ping ms | not failed |\n|---|---|---|---|---|---|\n",
      options.seconds);
  for (std::size_t stored : {std::size_t(0), std::size_t(100)}) {
    const FailingRun run = run_failing(binary, stored, options.seconds);
    std::printf("| %zu credentials of 1 MiB | %zu | %.1f | %.1f | %.1f | %zu |\n", stored,
                run.calls, run.median_ms, run.slowest_ms, run.slowest_ping_ms, run.answered_ok);
  }
}

}  // namespace
}  // namespace orvane::cortex::testing

int main(int argc, char** argv) {
  using namespace orvane::cortex::testing;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--binary") {
      options.binary = value;
    } else if (flag == "--baseline") {
      options.baseline = value;
    } else if (flag == "--seconds") {
      options.seconds = std::max(1, std::stoi(value));
    } else if (flag == "--key-mb") {
      options.key_mb = std::max<std::size_t>(1, std::stoul(value));
    } else {
      std::cerr << "usage: cortex_provider_texts_bench [--binary PATH] [--baseline PATH] "
                   "[--seconds N] [--key-mb N]\n";
      return 2;
    }
  }
  measure("this build (" + options.binary + ")", options.binary, options);
  if (options.baseline) measure("baseline (" + *options.baseline + ")", *options.baseline, options);
  return 0;
}
