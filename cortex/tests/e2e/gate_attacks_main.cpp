// cortex_gate_attacks: the connection gate's figures by hand, against the real program. Each
// mode starts the service, measures its resident memory and the editor's Ping (on a connection
// opened before the attack) every 20 ms while the attack runs, and prints what it found:
//   deadline    178 connections stopped inside the opening under a 256-descriptor limit
//   continuation  one connection flooding CONTINUATION frames for 15 s (reconnecting)
//   reset       rapid reset on 8 connections for 30 s
//   reset-reconnecting  the same, each attacker reconnecting as soon as it is closed
//   streams     50,000 HEADERS-only streams on one connection that never acknowledges SETTINGS

#include "tests/support/http2_attacks.h"
#include "tests/support/raw_grpc_client.h"
#include "tests/support/service_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orvane::cortex::testing;
using Clock = std::chrono::steady_clock;

std::size_t rss_mib(pid_t pid) { return memory_of(pid).rss >> 20; }

// Samples memory and the editor's Ping while `attack` runs.
void measure(ServiceProcess& service, const std::function<void()>& attack) {
  const pid_t pid = service.child().pid();
  const std::size_t start_rss = rss_mib(pid);
  std::atomic<bool> done{false};
  std::vector<double> pings;
  std::size_t failed = 0, peak = start_rss;
  std::thread sampler([&] {
    while (!done) {
      const auto sent = Clock::now();
      const auto reply =
          orvane::testing::raw_call(service.channel(), "/common.HealthService/Ping", {""}, 5s);
      if (!reply.status.ok()) ++failed;
      pings.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      peak = std::max(peak, rss_mib(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  attack();
  done = true;
  sampler.join();
  std::sort(pings.begin(), pings.end());
  std::printf("RSS: start %zu MiB, peak %zu MiB (+%zu), end %zu MiB\n", start_rss, peak,
              peak - start_rss, rss_mib(pid));
  if (!pings.empty())
    std::printf("editor Ping: %zu calls, %zu failed, median %.2f ms, 99th %.2f ms, max %.2f ms\n",
                pings.size(), failed, pings[pings.size() / 2], pings[pings.size() * 99 / 100],
                pings.back());
}

// `connections` attackers at once until `end`, each reconnecting once closed when `reconnect`.
void repeat_until(Clock::time_point end, int connections, bool reconnect,
                  const std::function<AttackResult(Clock::duration)>& one) {
  std::atomic<std::size_t> closed{0}, frames{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      do {
        const AttackResult result = one(end - Clock::now());
        closed += result.closed ? 1 : 0;
        frames += result.frames;
      } while (reconnect && Clock::now() < end);
    });
  }
  for (auto& thread : threads) thread.join();
  std::printf("attack: %zu connections closed by the service, %zu frames sent\n", closed.load(),
              frames.load());
}

std::chrono::milliseconds ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  ServiceOptions options{ORVANE_CORTEX_BINARY, {}, {}, {}};
  if (mode == "deadline") options.open_files = std::pair{std::uint64_t{256}, std::uint64_t{256}};
  raise_own_open_files_limit(4096);
  ServiceProcess service(options);
  measure(service, [&] {
    if (mode == "deadline") {
      const auto arrival = Clock::now();
      std::vector<std::unique_ptr<RawConnection>> stalled;
      for (std::size_t i = 0; i < 178; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(service.port()));
        stalled.back()->send(cut_opening(i), 1s);
      }
      // New clients every 250 ms until one is answered.
      double answered = -1;
      while (answered < 0 && Clock::now() < arrival + 30s) {
        const auto reply =
            orvane::testing::raw_call(orvane::testing::loopback_channel(service.port()),
                                      "/common.HealthService/Ping", {""}, 250ms);
        if (reply.status.ok())
          answered = std::chrono::duration<double>(Clock::now() - arrival).count();
      }
      double last_closed = 0;
      std::size_t closed = 0;
      for (auto& connection : stalled) {
        if (connection->closed_within(ms(arrival + 30s - Clock::now()))) ++closed;
        last_closed =
            std::max(last_closed, std::chrono::duration<double>(Clock::now() - arrival).count());
      }
      std::printf(
          "deadline: new client answered %.2f s after the arrival; %zu of 178 closed, "
          "the last %.2f s after the arrival\n",
          answered, closed, last_closed);
    } else if (mode == "continuation") {
      repeat_until(Clock::now() + 15s, 1, true, [&](Clock::duration left) {
        return flood_continuations(service.port(), 4000, ms(left));
      });
    } else if (mode == "reset" || mode == "reset-reconnecting") {
      repeat_until(Clock::now() + 30s, 8, mode != "reset",
                   [&](Clock::duration left) { return rapid_reset(service.port(), ms(left)); });
    } else if (mode == "streams") {
      const AttackResult result = open_streams(service.port(), 50000, 30s);
      std::printf("streams: %zu sent, closed %s after %lld ms\n", result.frames,
                  result.closed ? "yes" : "no", static_cast<long long>(result.took.count()));
    } else {
      std::printf("modes: deadline, continuation, reset, reset-reconnecting, streams\n");
    }
  });
  std::this_thread::sleep_for(3s);  // the gate gathers a burst's warnings for a second
  const std::string output = service.output();
  std::printf("--- service warnings ---\n");
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("WARN") != std::string::npos) std::printf("%s\n", line.c_str());
  return 0;
}
