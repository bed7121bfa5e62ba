/*
 * Keeps up to a given number of asynchronous gRPC calls in flight, gathers their outcomes, and
 * reads /proc to count a process's threads and open descriptors. The caller's thread starts the
 * first calls; after that each completion callback records its answer under one mutex and starts
 * the next call, until the last answer wakes the waiting caller. Peak sampling is independent of
 * the load and runs on a thread of its own, so its results are to be read once stop() has joined
 * that thread.
 */
#include "tests/e2e/describe_load.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace orvane::cortex::testing {

namespace {

namespace ai = orvane::ai;

// Failures past this many leave no text, but their latencies are still recorded.
constexpr std::size_t kFailuresKept = 5;
// run() waits without a timeout, so this deadline is what lets it finish when a call gets no
// answer.
constexpr auto kCallDeadline = std::chrono::seconds(120);

// Calls in flight, each started as an earlier one ends. Every call's context lives until the
// run is over, so none is destroyed under gRPC while its completion is still being delivered.
class LoadRun {
 public:
  LoadRun(ai::ImageAnalysisService::Stub& stub, const ai::DescribeImageRequest& request,
          std::size_t calls)
      : stub_(stub) {
    for (std::size_t i = 0; i < calls; ++i) {
      calls_.push_back(std::make_unique<Call>());
      calls_.back()->request = request;
      // Calls under one request id would cancel one another through the registry.
      calls_.back()->request.mutable_header()->set_request_id("load-" + std::to_string(i));
    }
  }

  DescribeLoad run(std::size_t concurrency) {
    const auto started = std::chrono::steady_clock::now();
    // Further calls start only from answers, so with calls to make the concurrency must be at
    // least 1, or the wait below would never end.
    for (std::size_t i = 0; i < std::min(concurrency, calls_.size()); ++i) launch();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return answered_ == calls_.size(); });
    result_.elapsed = std::chrono::steady_clock::now() - started;
    return std::move(result_);
  }

 private:
  struct Call {
    grpc::ClientContext context;
    ai::DescribeImageRequest request;
    ai::DescribeImageResponse response;
    std::chrono::steady_clock::time_point started;
  };

  void launch() {
    Call* call = nullptr;
    {
      std::lock_guard lock(mutex_);
      // Near the end answers outnumber the calls left: with 10 calls at concurrency 4, three
      // answers find nothing to launch and the tenth ends the run.
      if (launched_ == calls_.size()) return;
      call = calls_[launched_++].get();
    }
    // Outside the lock, since launched_ has moved past this call and no other launch can pick it,
    // while answer() takes the same mutex.
    call->started = std::chrono::steady_clock::now();
    call->context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    stub_.async()->DescribeImage(&call->context, &call->request, &call->response,
                                 [this, call](grpc::Status status) { answer(*call, status); });
  }

  void answer(const Call& call, const grpc::Status& status) {
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - call.started;
    // The service can report a failure in the response header under an OK gRPC status, so both
    // must be good.
    const bool ok = status.ok() && call.response.header().status() == ai::AI_STATUS_OK;
    {
      std::lock_guard lock(mutex_);
      result_.latencies_ms.push_back(took.count());
      if (ok) {
        ++result_.succeeded;
      } else if (result_.failures.size() < kFailuresKept) {
        result_.failures.push_back(status.ok() ? call.response.header().error_message()
                                               : "gRPC " + std::to_string(status.error_code()) +
                                                     ": " + status.error_message());
      }
      // Notified under the lock: the waiter may end the run as soon as it sees the count.
      if (++answered_ == calls_.size()) {
        done_.notify_all();
        // The last callback must not go on to launch(), which would use a run that the waiter may
        // already be destroying.
        return;
      }
    }
    launch();
  }

  ai::ImageAnalysisService::Stub& stub_;
  // Held by pointer so that each call keeps its address while gRPC writes to its context and
  // response.
  std::vector<std::unique_ptr<Call>> calls_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t launched_ = 0;
  std::size_t answered_ = 0;
  DescribeLoad result_;
};

// An unreadable directory, such as that of a process that has ended, counts as 0; an error midway
// ends the count early.
std::size_t entries(const std::filesystem::path& directory) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

// "name xN" for each thread name of the process, most frequent first.
std::string thread_names(pid_t pid) {
  std::map<std::string, std::size_t> counts;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
       it.increment(error)) {
    std::string name;
    // A thread that ends between the listing and this read leaves the name empty and is counted
    // under the empty name.
    std::getline(std::ifstream(it->path() / "comm"), name);
    ++counts[name];
  }
  std::vector<std::pair<std::size_t, std::string>> sorted;
  for (const auto& [name, count] : counts) sorted.emplace_back(count, name);
  // Sorting through reverse iterators gives descending order, so equal counts come out in reverse
  // name order: "b x3, a x3, c x1".
  std::sort(sorted.rbegin(), sorted.rend());
  std::string text;
  for (const auto& [count, name] : sorted)
    text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  return text;
}

}  // namespace

DescribeLoad describe_concurrently(ai::ImageAnalysisService::Stub& stub,
                                   const std::string& provider_id, const std::string& credential,
                                   std::size_t calls, std::size_t concurrency) {
  ai::DescribeImageRequest request;
  request.mutable_header()->set_credential_ref(credential);
  request.set_image_bytes(std::string("\x89PNG\r\n\x1a\n", 8) + "loopback pixels");
  request.set_image_format_hint("image/png");
  request.set_provider_id(provider_id);
  LoadRun run(stub, request, calls);
  return run.run(concurrency);
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest index: for 100 values and 0.99, 0.99 * 99 + 0.5 = 98.51 picks index 98.
  // The min below keeps a fraction above 1 on the last value.
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

ProcessCounts process_counts(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  return {entries(proc / "task"), entries(proc / "fd")};
}

PeakCounts::PeakCounts(pid_t pid) : pid_(pid), peak_(process_counts(pid)) {
  // Started in the body, once every member is initialised, because the thread uses them at once.
  // Until it is joined it alone writes the peaks, which have no lock.
  sampler_ = std::thread([this] {
    while (!stopping_) {
      const ProcessCounts now = process_counts(pid_);
      // The empty check takes names on the first sample even if the count never rises above the
      // constructor's.
      if (now.threads > peak_.threads || peak_names_.empty()) peak_names_ = thread_names(pid_);
      peak_.threads = std::max(peak_.threads, now.threads);
      peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

PeakCounts::~PeakCounts() { stop(); }

// May be called again: the second call finds nothing to join and returns the same peaks. The
// destructor relies on this.
ProcessCounts PeakCounts::stop() {
  stopping_ = true;
  if (sampler_.joinable()) sampler_.join();
  return peak_;
}

}  // namespace orvane::cortex::testing
