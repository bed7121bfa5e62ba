#pragma once

// What the service's benchmarks share: Google Benchmark's main with the benchmark's own
// integer flags taken out first, and two sides measured in alternating rounds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::cortex::bench {

// "--name=N" on the command line; a value below `minimum` becomes `minimum`.
struct IntFlag {
  std::string_view prefix;  // "--name="
  int* value;
  int minimum = 1;
};

// Takes the flags out of the arguments and runs the registered benchmarks with the rest.
// False when an argument is neither a flag nor Google Benchmark's.
inline bool run_benchmarks(int argc, char** argv, std::initializer_list<IntFlag> flags) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const auto flag = std::find_if(flags.begin(), flags.end(),
                                   [&](const IntFlag& f) { return arg.starts_with(f.prefix); });
    if (flag == flags.end()) {
      args.push_back(argv[i]);
    } else {
      *flag->value = std::max(flag->minimum, std::atoi(argv[i] + flag->prefix.size()));
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Wall-clock seconds of one call.
template <typename Run>
double seconds_of(Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(run());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The measures of `first` and `second`, one of each per round. The order alternates round by
// round so drift of the machine hits both sides alike.
template <typename First, typename Second>
auto interleaved_rounds(int rounds, First&& first, Second&& second) {
  std::vector<std::invoke_result_t<First&>> a;
  std::vector<std::invoke_result_t<Second&>> b;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      a.push_back(first());
      b.push_back(second());
    } else {
      b.push_back(second());
      a.push_back(first());
    }
  }
  return std::pair(std::move(a), std::move(b));
}

}  // namespace orvane::cortex::bench
