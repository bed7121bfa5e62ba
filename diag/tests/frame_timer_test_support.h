#pragma once

// Shared pieces of the recorder tests: a clock the test moves by hand, a record sink that
// keeps what the writer delivered, and a fixture that gives every test a fresh recorder.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "orvane/diag/frame_timer.h"
#include "orvane/testing/scoped_env.h"

namespace orvane::diag::testing {

inline constexpr int64_t kMs = 1'000'000;

class FakeClock : public IPreviewMonotonicClock {
 public:
  explicit FakeClock(int64_t start_ns) : now_(start_ns) {}
  int64_t NowNs() const override { return now_.load(); }
  void Set(int64_t ns) { now_.store(ns); }
  void Advance(int64_t ns) { now_.fetch_add(ns); }

 private:
  std::atomic<int64_t> now_;
};

class RecordCollector {
 public:
  PreviewRecordSink Sink() {
    return [this](const PreviewRequestRecord& record) {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    };
  }
  std::vector<PreviewRequestRecord> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }
  std::size_t Size() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<PreviewRequestRecord> records_;
};

// A recording recorder on a fake clock starting at 1 s, with a sink collecting the records.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FrameTimer::ResetForTesting();
    FrameTimer::SetClock(clock_);
    FrameTimer::InstallRecordSink(collector_.Sink());
    FrameTimer::Initialize();
  }
  void TearDown() override { FrameTimer::ResetForTesting(); }

  // Lets the writer deliver everything finished so far and returns what the sink received.
  std::vector<PreviewRequestRecord> Flushed() {
    FrameTimer::FlushWriter();
    return collector_.Take();
  }

  // The one record finished since the last flush.
  PreviewRequestRecord OnlyRecord() {
    std::vector<PreviewRequestRecord> records = Flushed();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? PreviewRequestRecord{} : records.front();
  }

  // Submits `id` at the current fake time (submit_ns = Now()).
  static void Submit(uint64_t id, bool input_driven = false) {
    FrameTimer::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Default, "req",
                           input_driven);
  }
  static void Fail(uint64_t id) {
    FrameTimer::NoteTerminal(id, PreviewTerminalOutcome::Failed, "boom");
  }

  int64_t Now() const { return clock_->NowNs(); }
  void Advance(int64_t ns) { clock_->Advance(ns); }

  // The log file only where a test names one.
  const orvane::testing::ScopedEnv no_log_file_{"ORVANE_FRAMETIMER_LOG", std::nullopt};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1000 * kMs);
  RecordCollector collector_;
};

}  // namespace orvane::diag::testing
