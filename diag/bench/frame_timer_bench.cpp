// Cost of the recorder on the editor's hot path: one preview request with 8 passes of 4
// sub-stages each, from NoteSubmit to NoteDisplayed (82 calls), with recording on and off.
//
// Figures are per request and per call, and as ratios to baselines measured in the same run:
// an uncontended mutex lock/unlock (recording on) and a relaxed atomic load (recording off).
// The wake-up of a sleeping thread is measured too, since every finished request wakes the
// writer and on some machines (virtual ones above all) that wake-up dominates.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "orvane/diag/frame_timer.h"

namespace {

using orvane::diag::FrameTimer;
using orvane::diag::FrameTimerMode;
using orvane::diag::PreviewCpuStage;
using orvane::diag::PreviewFrameRole;
using orvane::diag::PreviewPassKind;
using orvane::diag::PreviewQuality;
using orvane::diag::PreviewSubStageKind;
using Clock = std::chrono::steady_clock;

constexpr int kPasses = 8;
constexpr int kSubStagesPerPass = 4;
// Submit, bind, 8 x (begin + end pass), 32 x (begin + end sub-stage), displayed.
constexpr int kCallsPerRequest = 2 + 2 * kPasses + 2 * kPasses * kSubStagesPerPass + 1;
// Pause between paced requests: long enough for the writer to drain and fall asleep.
constexpr auto kFrameGap = std::chrono::microseconds(200);
constexpr int kPacedRequests = 1000;

constexpr const char* kPassLabels[kPasses] = {"upload", "linearize", "demosaic", "lens",
                                              "grade",  "drt",       "mask",     "display"};

double g_mutex_ns = 0;
double g_relaxed_load_ns = 0;

double NsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Nanoseconds per iteration of `body`, the best of several timed rounds.
template <typename Body>
double BestNsPerIteration(Body&& body) {
  constexpr int kRounds = 7;
  constexpr int64_t kIterations = 2'000'000;
  double best = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int64_t i = 0; i < kIterations; ++i) {
      body();
    }
    best = std::min(best, NsSince(start) / kIterations);
  }
  return best;
}

void LockUnlock(std::mutex& mutex) {
  mutex.lock();
  benchmark::ClobberMemory();
  mutex.unlock();
}

void RelaxedLoad(const std::atomic<FrameTimerMode>& mode) {
  FrameTimerMode value = mode.load(std::memory_order_relaxed);
  benchmark::DoNotOptimize(value);
}

[[gnu::noinline]] void CalledRelaxedLoad(const std::atomic<FrameTimerMode>& mode) {
  RelaxedLoad(mode);
}

void MeasureBaselines() {
  std::mutex mutex;
  g_mutex_ns = BestNsPerIteration([&] { LockUnlock(mutex); });
  std::atomic<FrameTimerMode> mode{FrameTimerMode::Off};
  g_relaxed_load_ns = BestNsPerIteration([&] { RelaxedLoad(mode); });
}

void OneRequest(uint64_t id) {
  FrameTimer::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Default,
                         "interactive", true);
  FrameTimer::BindCurrentRequest(id);
  for (int p = 0; p < kPasses; ++p) {
    FrameTimer::BeginPass(kPassLabels[p], static_cast<PreviewPassKind>(p), p, "");
    for (int s = 0; s < kSubStagesPerPass; ++s) {
      FrameTimer::BeginSubStage(static_cast<PreviewSubStageKind>(7 + s));
      FrameTimer::EndSubStage();
    }
    FrameTimer::EndPass();
  }
  FrameTimer::NoteDisplayed(id);
}

enum class Recording { Off, On };
enum class Writer { Running, Paused };

void SetUpRecorder(const benchmark::State& state, Recording recording, uint64_t capacity,
                   Writer writer) {
  if (state.thread_index() != 0) {
    return;
  }
  FrameTimer::ResetForTesting();
  FrameTimer::SetQueueCapacityForTesting(capacity);
  if (recording == Recording::On) {
    FrameTimer::Initialize();
  }
  // Paused, the queue fills and stays full: requests are finalised and counted lost without
  // building a record or waking the writer, which leaves the recording side alone.
  FrameTimer::PauseWriterForTesting(writer == Writer::Paused);
}

void TearDownRecorder(const benchmark::State& state) {
  if (state.thread_index() == 0) {
    FrameTimer::ResetForTesting();
  }
}

void ReportPerRequest(benchmark::State& state, Recording recording, double per_request_ns,
                      benchmark::Counter::Flags flags = benchmark::Counter::kDefaults) {
  using benchmark::Counter;
  const double per_call = per_request_ns / kCallsPerRequest;
  state.counters["ns_per_request"] = Counter(per_request_ns, flags);
  state.counters["ns_per_call"] = Counter(per_call, flags);
  if (recording == Recording::On) {
    state.counters["call_vs_mutex"] = Counter(per_call / g_mutex_ns, flags);
  } else {
    state.counters["call_vs_relaxed_load"] = Counter(per_call / g_relaxed_load_ns, flags);
  }
}

// Requests back to back on every benchmark thread.
void RunRequests(benchmark::State& state, Recording recording, uint64_t capacity, Writer writer) {
  SetUpRecorder(state, recording, capacity, writer);
  uint64_t id = (static_cast<uint64_t>(state.thread_index()) + 1) << 40;
  int64_t requests = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    OneRequest(++id);
    ++requests;
  }
  ReportPerRequest(state, recording, NsSince(start) / static_cast<double>(requests),
                   benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0 && recording == Recording::On) {
    state.counters["lost_share"] =
        static_cast<double>(FrameTimer::EventsLost()) /
        static_cast<double>(std::max<int64_t>(requests * state.threads(), 1));
  }
  TearDownRecorder(state);
}

// Requests a frame apart, as in the editor: each one starts with cold caches and, with the
// writer running, finds the writer asleep and wakes it. Only the requests' own calls are timed.
void RunPacedRequests(benchmark::State& state, Writer writer) {
  SetUpRecorder(state, Recording::On, 32, writer);
  uint64_t id = uint64_t{1} << 40;
  double total_ns = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kFrameGap);
    const auto start = Clock::now();
    OneRequest(++id);
    const double elapsed = NsSince(start);
    state.SetIterationTime(elapsed * 1e-9);
    total_ns += elapsed;
  }
  ReportPerRequest(state, Recording::On, total_ns / static_cast<double>(state.iterations()));
  TearDownRecorder(state);
}

void BM_Baseline_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    LockUnlock(mutex);
  }
}

void BM_Baseline_RelaxedLoad(benchmark::State& state) {
  std::atomic<FrameTimerMode> mode{FrameTimerMode::Off};
  for (auto _ : state) {
    RelaxedLoad(mode);
  }
}

// A relaxed load behind a function call: what a disabled recording call can cost at least.
void BM_Baseline_CalledRelaxedLoad(benchmark::State& state) {
  std::atomic<FrameTimerMode> mode{FrameTimerMode::Off};
  for (auto _ : state) {
    CalledRelaxedLoad(mode);
  }
}

// notify_one to a thread asleep on a condition variable, a frame after its last wake-up:
// the platform's price of the one writer wake-up each finished request pays.
void BM_Baseline_WakeSleepingThread(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake;
  bool work = false;
  bool done = false;
  std::thread sleeper([&] {
    std::unique_lock lock(mutex);
    while (!done) {
      wake.wait(lock, [&] { return work || done; });
      work = false;
    }
  });
  for (auto _ : state) {
    std::this_thread::sleep_for(kFrameGap);
    const auto start = Clock::now();
    {
      std::lock_guard lock(mutex);
      work = true;
    }
    wake.notify_one();
    state.SetIterationTime(NsSince(start) * 1e-9);
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_one();
  sleeper.join();
}

void BM_OffCall_BeginPass(benchmark::State& state) {
  FrameTimer::ResetForTesting();
  for (auto _ : state) {
    FrameTimer::BeginPass("grade", PreviewPassKind::Drt, 0, "");
  }
}

void BM_OffCall_EndCpu(benchmark::State& state) {
  FrameTimer::ResetForTesting();
  for (auto _ : state) {
    FrameTimer::EndCpu(PreviewCpuStage::Apply);
  }
}

void BM_Request_Off(benchmark::State& state) {
  RunRequests(state, Recording::Off, 32, Writer::Running);
}
void BM_Request_RecordingWriterPaused(benchmark::State& state) {
  RunRequests(state, Recording::On, 32, Writer::Paused);
}
void BM_Request_RecordingPacedWriterPaused(benchmark::State& state) {
  RunPacedRequests(state, Writer::Paused);
}
void BM_Request_RecordingPaced(benchmark::State& state) {
  RunPacedRequests(state, Writer::Running);
}
// Back to back with the writer running: it works beside the next request, and finished
// requests are lost when the default queue of 32 fills.
void BM_Request_Recording(benchmark::State& state) {
  RunRequests(state, Recording::On, 32, Writer::Running);
}
// The same with a queue large enough that every finished request reaches the writer.
void BM_Request_RecordingEveryRecordQueued(benchmark::State& state) {
  RunRequests(state, Recording::On, uint64_t{1} << 32, Writer::Running);
}

BENCHMARK(BM_Baseline_MutexLockUnlock);
BENCHMARK(BM_Baseline_RelaxedLoad);
BENCHMARK(BM_Baseline_CalledRelaxedLoad);
BENCHMARK(BM_Baseline_WakeSleepingThread)->Iterations(kPacedRequests)->UseManualTime();
BENCHMARK(BM_OffCall_BeginPass);
BENCHMARK(BM_OffCall_EndCpu);
BENCHMARK(BM_Request_Off)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Request_RecordingWriterPaused)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Request_RecordingPacedWriterPaused)->Iterations(kPacedRequests)->UseManualTime();
BENCHMARK(BM_Request_RecordingPaced)->Iterations(kPacedRequests)->UseManualTime();
BENCHMARK(BM_Request_Recording)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_Request_RecordingEveryRecordQueued)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  MeasureBaselines();
  benchmark::AddCustomContext("baseline_mutex_lock_unlock_ns", std::to_string(g_mutex_ns));
  benchmark::AddCustomContext("baseline_relaxed_load_ns", std::to_string(g_relaxed_load_ns));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
