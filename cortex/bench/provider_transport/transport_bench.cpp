// DescribeImage through the real program against a scripted chat provider on loopback that
// holds each reply a moment: calls per second, p50 and p99 latency, and the program's peak
// threads and open descriptors at several numbers of calls in flight. With --baseline, the
// same run against a second build of the program, with this build's figures over it.
//
//   cortex_provider_transport_bench [--binary PATH] [--baseline PATH] [--levels 1,16,64,256]
//                                   [--calls N] [--hold-ms N] [--descriptor-limit N]

#include "tests/e2e/chat_upstream.h"
#include "tests/e2e/describe_load.h"
#include "tests/e2e/provider_service.h"
#include "tests/support/fake_http/fake_http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::cortex::testing {
namespace {

struct Options {
  std::string binary = ORVANE_CORTEX_BINARY;
  std::optional<std::string> baseline;
  // Run in the order given against one running program, so a level starts with whatever threads
  // and connections the earlier ones left behind.
  std::vector<std::size_t> levels{1, 16, 64, 256};
  std::size_t calls = 0;  // per level; 0: four times the level, at least 64
  int hold_ms = 50;
  std::optional<rlim_t> descriptor_limit;  // applied to the program once it runs
};

// The figures of one level. `idle` is counted just before that level's load, so from the second
// level on it includes what the program still holds from earlier levels.
struct Row {
  std::size_t level = 0;
  std::size_t failed = 0;
  double calls_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  ProcessCounts idle;
  ProcessCounts peak;
  std::size_t connections = 0;  // opened to the provider during the level
};

// Reads the arguments as flag and value pairs. An unknown flag gives nullopt, which main turns
// into the usage text.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--binary") {
      options.binary = value;
    } else if (flag == "--baseline") {
      options.baseline = value;
    } else if (flag == "--calls") {
      options.calls = std::stoul(value);
    } else if (flag == "--hold-ms") {
      options.hold_ms = std::stoi(value);
    } else if (flag == "--descriptor-limit") {
      options.descriptor_limit = std::stoul(value);
    } else if (flag == "--levels") {
      // The given list replaces the defaults instead of adding to them: "1,8" leaves just 1 and 8.
      options.levels.clear();
      std::stringstream list(value);
      for (std::string level; std::getline(list, level, ',');)
        options.levels.push_back(std::stoul(level));
    } else {
      return std::nullopt;
    }
  }
  // With the program name counted, complete pairs make argc odd. For "--calls 100 --levels" argc
  // is 4: the loop takes the first pair and stops, and this check rejects the flag left without a
  // value.
  if (argc % 2 == 0) return std::nullopt;
  return options;
}

// Measures every level against one program and one provider, giving one row per level in order. A
// failed set-up gives no rows, which `run` recognises by the row count.
std::vector<Row> measure(const std::string& binary, const Options& options) {
  const std::size_t most = *std::max_element(options.levels.begin(), options.levels.end());
  // A server thread for every connection either build may open at once.
  FakeHttpServer upstream(FakeServerOptions{.keep_alive = true, .threads = most + 8});
  FakeReply reply = FakeReply::json(200, chat_reply(R"({"description": "a cat", "tags": []})"));
  upstream.set_standing_reply(reply);
  nlohmann::json profile = chat_profile(upstream.base_url(), "bench_chat");
  ProviderService service(profile, {}, binary);
  const std::string credential = service.register_credential("sk-bench");
  auto& stub = *service.analysis;
  const pid_t pid = service.process().child().pid();
  // Set from outside on the running program, before the warm-up, so every DescribeImage call runs
  // under it. Soft and hard limit are both lowered.
  if (options.descriptor_limit) {
    const rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
    if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
      std::cerr << "could not limit the program's descriptors\n";
      return {};
    }
  }
  // Sent while the provider still answers without delay. It keeps first-call work out of the first
  // level's figures and stops the run early if calls cannot succeed.
  if (describe_concurrently(stub, "bench_chat", credential, 1, 1).succeeded != 1) {
    std::cerr << "the warm-up call failed\n";
    return {};
  }
  // From here the hold caps the rate: 16 calls in flight at 50 ms each cannot exceed 320 calls per
  // second.
  reply.head_delay = std::chrono::milliseconds(options.hold_ms);
  upstream.set_standing_reply(reply);
  std::vector<Row> rows;
  for (std::size_t level : options.levels) {
    // By default levels 1 and 16 both make 64 calls, level 64 makes 256 and level 256 makes 1024.
    const std::size_t calls = options.calls ? options.calls : std::max<std::size_t>(64, 4 * level);
    Row row;
    row.level = level;
    row.idle = process_counts(pid);
    // The provider's count spans all levels, so the difference is this level's share; calls that
    // reuse kept-alive connections add nothing to it.
    const std::size_t connections_before = upstream.connections();
    // Must start before the load and stop right after it, so that the peak belongs to this level.
    PeakCounts peaks(pid);
    const DescribeLoad load = describe_concurrently(stub, "bench_chat", credential, calls, level);
    row.peak = peaks.stop();
    row.connections = upstream.connections() - connections_before;
    row.failed = calls - load.succeeded;
    if (!load.failures.empty()) std::cerr << "failed: " << load.failures[0] << "\n";
    // Failed calls count towards the rate too, so read it together with the failed column.
    row.calls_per_second = static_cast<double>(calls) / load.elapsed.count();
    row.p50_ms = percentile(load.latencies_ms, 0.50);
    row.p99_ms = percentile(load.latencies_ms, 0.99);
    rows.push_back(row);
  }
  return rows;
}

void print(const std::string& title, const std::vector<Row>& rows) {
  std::printf("\n%s\n", title.c_str());
  std::printf(
      "| in flight | calls/s | p50 ms | p99 ms | threads idle/peak | descriptors idle/peak | "
      "connections | failed |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    // Ten values fill eight columns, since threads and descriptors each print as an idle/peak
    // pair.
    std::printf("| %zu | %.1f | %.1f | %.1f | %zu/%zu | %zu/%zu | %zu | %zu |\n", r.level,
                r.calls_per_second, r.p50_ms, r.p99_ms, r.idle.threads, r.peak.threads,
                r.idle.descriptors, r.peak.descriptors, r.connections, r.failed);
  }
}

// Gives the exit status: 1 when this build lacks a row or had a failed call. The baseline's
// failures are printed but do not change it.
int run(const Options& options) {
  std::printf("provider hold %d ms per call\n", options.hold_ms);
  const std::vector<Row> rows = measure(options.binary, options);
  print("this build (" + options.binary + ")", rows);
  bool failed = rows.size() != options.levels.size();
  for (const Row& r : rows) failed = failed || r.failed > 0;
  if (!options.baseline) return failed ? 1 : 0;
  const std::vector<Row> base = measure(*options.baseline, options);
  print("baseline (" + *options.baseline + ")", base);
  std::printf(
      "\n| in flight | calls/s over baseline | p99 over baseline | peak threads over baseline |\n");
  std::printf("|---|---|---|---|\n");
  // Both sides ran the same levels in the same order, so equal indexes compare equal levels. If
  // either side has no rows, no ratios are printed.
  for (std::size_t i = 0; i < std::min(rows.size(), base.size()); ++i) {
    // Above 1 is better for calls per second, below 1 for p99 and threads. The casts keep the
    // fraction: 30 threads over 40 would otherwise give 0.
    std::printf(
        "| %zu | %.2f | %.2f | %.2f |\n", rows[i].level,
        rows[i].calls_per_second / base[i].calls_per_second, rows[i].p99_ms / base[i].p99_ms,
        static_cast<double>(rows[i].peak.threads) / static_cast<double>(base[i].peak.threads));
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace orvane::cortex::testing

int main(int argc, char** argv) {
  const auto options = orvane::cortex::testing::parse(argc, argv);
  if (!options) {
    std::cerr << "usage: cortex_provider_transport_bench [--binary PATH] [--baseline PATH] "
                 "[--levels 1,16,64,256] [--calls N] [--hold-ms N] [--descriptor-limit N]\n";
    return 2;
  }
  return orvane::cortex::testing::run(*options);
}
