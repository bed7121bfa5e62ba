// Starts and stops of the recorder from other threads while the editor's threads go on
// recording: nothing a stop resets may be in use by a writer or a recording call.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orvane/diag/frame_timer.h"
#include "orvane/testing/scoped_env.h"
#include "orvane/testing/temp_dir.h"

namespace orvane::diag::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRecordingThreads = 4;

// CI runs the race for three seconds; ORVANE_FRAMETIMER_RACE_SECONDS lengthens it by hand.
std::chrono::milliseconds RaceLength() {
  const char* seconds = std::getenv("ORVANE_FRAMETIMER_RACE_SECONDS");
  const long parsed = seconds != nullptr ? std::strtol(seconds, nullptr, 10) : 0;
  return parsed > 0 ? std::chrono::seconds(std::min(parsed, 600L)) : 3000ms;
}

std::size_t CountLines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One request as the editor's threads make it. Most are submitted and displayed at once, so
// finished records reach the writer as fast as they can; every 16th also carries stamps, a pass
// with a sub-stage under a label the table may not hold yet, and another of the endings.
void RecordOneRequest(uint64_t id, uint64_t n) {
  FrameTimer::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Default, "race",
                         n % 2 == 0);
  if (n % 16 != 0) {
    FrameTimer::NoteDisplayed(id);
    return;
  }
  FrameTimer::NoteScheduled(id);
  FrameTimer::NoteWorkerStart(id);
  FrameTimer::BindCurrentRequest(id);
  FrameTimer::BeginPass("pass-" + std::to_string(n % 64), PreviewPassKind::Demosaic, 0, "sub");
  FrameTimer::BeginSubStage(PreviewSubStageKind::Upload);
  FrameTimer::EndSubStage();
  FrameTimer::EndPass();
  FrameTimer::AddCpuDuration(id, PreviewCpuStage::Encode, 1000);
  FrameTimer::ClearCurrentRequest();
  if (n % 32 == 0) {
    FrameTimer::NoteImported(id);
    FrameTimer::NoteFrameSwapped();
  } else {
    FrameTimer::NoteTerminal(id, PreviewTerminalOutcome::Cancelled, "race");
  }
}

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FrameTimer::ResetForTesting();
    FrameTimer::InstallRecordSink([this](const PreviewRequestRecord&) {
      delivered_.fetch_add(1, std::memory_order_relaxed);
    });
  }
  void TearDown() override { FrameTimer::ResetForTesting(); }

  // Set before any thread starts: Initialize reads the environment.
  const orvane::testing::ScopedEnv no_log_file_{"ORVANE_FRAMETIMER_LOG", std::nullopt};
  orvane::testing::TempDir scratch_;
  std::atomic<uint64_t> delivered_{0};
};

TEST_F(RaceTest, StartsAndStopsBesideRecordingThreads) {
  // Windows go to a file too, so stops close it while writers come and go.
  FrameTimer::SetOutputPath((scratch_.path() / "frametimer.log").string());
  FrameTimer::Initialize();

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRecordingThreads; ++t) {
    threads.emplace_back([&done, t] {
      const uint64_t base = static_cast<uint64_t>(t + 1) << 40;
      for (uint64_t n = 1; !done.load(std::memory_order_relaxed); ++n) {
        RecordOneRequest(base + n, n);
        if (n % 4096 == 0) {
          // Queries and flushes are public calls made from recording threads too.
          FrameTimer::FlushWriter();
          (void)FrameTimer::WrittenLog();
          (void)FrameTimer::InternCount();
          (void)FrameTimer::PendingSampleCount();
        }
      }
    });
  }
  threads.emplace_back([&done] {
    for (uint64_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
      if (n % 2 == 0) {
        FrameTimer::Initialize();
      } else {
        FrameTimer::SetMode(FrameTimerMode::Recording);
      }
    }
  });
  threads.emplace_back([&done] {
    while (!done.load(std::memory_order_relaxed)) {
      FrameTimer::Shutdown();
    }
  });

  std::this_thread::sleep_for(RaceLength());
  done = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_GT(delivered_.load(), 0u);

  // The recorder is whole afterwards: a fresh run records, flushes and logs its window.
  FrameTimer::Shutdown();
  EXPECT_EQ(FrameTimer::WrittenLog(), "");
  FrameTimer::Initialize();
  for (uint64_t id = 1; id <= 3; ++id) {
    FrameTimer::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Default,
                           "after", false);
    std::this_thread::sleep_for(1ms);
    FrameTimer::NoteDisplayed(id);
  }
  FrameTimer::FlushWriter();
  const std::string log = FrameTimer::WrittenLog();
  EXPECT_EQ(CountLines(log), 1u) << log;
  EXPECT_NE(log.find(" presented=3 "), std::string::npos) << log;
  EXPECT_NE(log.find("slowest id="), std::string::npos) << log;
  FrameTimer::Shutdown();
  EXPECT_EQ(FrameTimer::Mode(), FrameTimerMode::Off);
}

}  // namespace
}  // namespace orvane::diag::testing
