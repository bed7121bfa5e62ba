#pragma once

// Many DescribeImage calls in flight at once against the real program, and the program's
// threads and open descriptors while they run: shared by the transport's end-to-end test and
// its benchmark.

#include "image_analysis.grpc.pb.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {

struct DescribeLoad {
  std::size_t succeeded = 0;          // answered with AI_STATUS_OK
  std::vector<std::string> failures;  // the first few others, with their status and message
  std::vector<double> latencies_ms;   // of every call
  std::chrono::duration<double> elapsed{};
};

// Sends `calls` DescribeImage requests for the provider with at most `concurrency` unanswered
// at a time, and waits for every answer.
DescribeLoad describe_concurrently(orvane::ai::ImageAnalysisService::Stub& stub,
                                   const std::string& provider_id, const std::string& credential,
                                   std::size_t calls, std::size_t concurrency);

// The value below which `fraction` of the sorted values lie (0 for none).
double percentile(std::vector<double> values, double fraction);

struct ProcessCounts {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
};

// What /proc shows of the process now.
ProcessCounts process_counts(pid_t pid);

// Samples a process every millisecond from construction to stop() and keeps the peaks.
class PeakCounts {
 public:
  explicit PeakCounts(pid_t pid);
  ~PeakCounts();
  PeakCounts(const PeakCounts&) = delete;
  PeakCounts& operator=(const PeakCounts&) = delete;
  ProcessCounts stop();
  // The names of the threads at the thread peak, with their counts ("name x3, ...").
  const std::string& peak_thread_names() const { return peak_names_; }

 private:
  pid_t pid_;
  std::atomic<bool> stopping_ = false;
  ProcessCounts peak_;
  std::string peak_names_;
  std::thread sampler_;
};

}  // namespace orvane::cortex::testing
