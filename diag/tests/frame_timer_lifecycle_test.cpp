// Set-up, stamps, endings, limits and shutdown of the recorder, on a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame_timer_test_support.h"

namespace orvane::diag::testing {
namespace {

using LifecycleTest = RecorderTest;

// Submits 64 requests to fill the map, then tries one new id and one known id against it. Only the
// new one is refused: 64 stay pending and the lost count goes to 1.
TEST_F(LifecycleTest, FullInFlightMapCountsNewIdsAsLost) {
  for (uint64_t id = 1; id <= 64; ++id) {
    Submit(id);
  }
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 64u);

  Submit(65);
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 64u);
  EXPECT_EQ(FrameTimer::EventsLost(), 1u);

  // An id already in flight is replaced whole, even with the map full.
  FrameTimer::NoteScheduled(7);
  // Moves the clock so the second submit time differs from the first. Without it, the submit_ns
  // check below would also pass for an entry that kept its old submit time.
  Advance(3 * kMs);
  FrameTimer::NoteSubmit(7, PreviewFrameRole::DetailPatch, PreviewQuality::Default, "again", true);
  EXPECT_EQ(FrameTimer::EventsLost(), 1u);
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 64u);

  // Nothing advances the clock between the resubmission and this ending, so Now() below is still
  // the time of the second submit. A scheduled_ns of 0 shows that the earlier stamp went away with
  // the old entry.
  Fail(7);
  const PreviewRequestRecord record = OnlyRecord();
  EXPECT_EQ(record.request_id, 7u);
  EXPECT_EQ(record.label, "again");
  EXPECT_EQ(record.role, PreviewFrameRole::DetailPatch);
  EXPECT_TRUE(record.input_driven);
  EXPECT_EQ(record.submit_ns, Now());
  EXPECT_EQ(record.scheduled_ns, 0);
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 63u);
}

// Submissions and endings in random order, with the map often full and ids that collide in
// its index: every request must keep its own data and end exactly once.
TEST_F(LifecycleTest, InFlightMapMatchesAReferenceUnderChurn) {
  // About a million places for at most 20,000 endings, so the queue to the writer cannot overflow.
  // EventsLost then counts only submissions refused by the full map, which is what `lost` tracks.
  FrameTimer::SetQueueCapacityForTesting(1u << 20);
  // A fixed seed repeats the same operations on each run with the same standard library, so the
  // operation number in a failure message can be reproduced.
  std::mt19937 random(20240611);
  // 160 ids compete for 64 places. Together with three submissions to two endings on average, this
  // keeps the map near its limit and makes both resubmissions and refusals common.
  std::uniform_int_distribution<uint64_t> pick_id(1, 160);
  std::map<uint64_t, std::string> in_flight;  // id -> label given at submission
  std::vector<std::pair<uint64_t, std::string>> ended;
  uint64_t lost = 0;
  for (int op = 0; op < 20'000; ++op) {
    const uint64_t id = pick_id(random);
    if (random() % 5 < 3) {
      // The operation number makes each label unique, so a record that kept the label of an
      // earlier submission with the same id is caught.
      const std::string label = "r" + std::to_string(id) + "-" + std::to_string(op);
      FrameTimer::NoteSubmit(id, PreviewFrameRole::InteractivePrimary, PreviewQuality::Default,
                             label, false);
      // The reference applies the map's rule: a known id is replaced even at 64 entries, a new one
      // enters only below 64. Anything else counts as lost.
      if (in_flight.count(id) != 0 || in_flight.size() < 64) {
        in_flight[id] = label;
      } else {
        ++lost;
      }
    } else {
      // The id is often not in flight. Such an ending must produce no record, so the reference
      // adds nothing to `ended` for it.
      Fail(id);
      if (const auto found = in_flight.find(id); found != in_flight.end()) {
        ended.emplace_back(id, found->second);
        in_flight.erase(found);
      }
    }
    ASSERT_EQ(FrameTimer::PendingSampleCount(), in_flight.size()) << "after operation " << op;
  }
  EXPECT_EQ(FrameTimer::EventsLost(), lost);
  const std::vector<PreviewRequestRecord> records = Flushed();
  // Must stop the test on a mismatch, because the loop below indexes `ended` by the number of
  // records. Requests still in flight after the last operation appear in neither list.
  ASSERT_EQ(records.size(), ended.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].request_id, ended[i].first) << i;
    EXPECT_EQ(records[i].label, ended[i].second) << i;
  }
}

TEST_F(LifecycleTest, ZeroIdAndModeOffChangeNothing) {
  Submit(0);
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 0u);

  FrameTimer::SetMode(FrameTimerMode::Off);
  EXPECT_EQ(FrameTimer::Mode(), FrameTimerMode::Off);
  EXPECT_FALSE(FrameTimerEnabled());
  // 70 ids are more than the map holds. If Off still recorded, 64 would be pending and 6 lost, so
  // both zero checks below have something to catch.
  for (uint64_t id = 1; id <= 70; ++id) {
    Submit(id);
  }
  FrameTimer::NoteRenderEnter();
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 0u);
  EXPECT_EQ(FrameTimer::EventsLost(), 0u);

  // Any non-zero mode records like the one Initialize stores.
  detail::FrameTimerModeAtomic().store(static_cast<FrameTimerMode>(5));
  EXPECT_TRUE(FrameTimerEnabled());
  Submit(1);
  FrameTimer::NoteConsumeBegin(1);
  Fail(1);
  EXPECT_EQ(OnlyRecord().render_serial, 0u);  // the render enter above was not counted
}

// Off ignores calls but does not empty the map, unlike Shutdown. The first Fail is dropped and the
// request stays pending; once the mode is non-zero again, the same request can still be ended
// normally.
TEST_F(LifecycleTest, ModeOffKeepsRequestsInFlight) {
  Submit(1);
  FrameTimer::SetMode(FrameTimerMode::Off);
  Fail(1);
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 1u);
  FrameTimer::SetMode(static_cast<FrameTimerMode>(7));
  EXPECT_EQ(FrameTimer::Mode(), static_cast<FrameTimerMode>(7));
  Fail(1);
  EXPECT_EQ(OnlyRecord().outcome, PreviewTerminalOutcome::Failed);
}

// Stamps set only while unset keep the first call's time; the others take the last.
TEST_F(LifecycleTest, FirstCallWinsOrOverwrites) {
  struct Case {
    const char* name;
    std::function<void(uint64_t)> call;
    // Pointer to the record field that `call` should stamp, so one loop can check all the stamps
    // through `record.*c.field`.
    int64_t PreviewRequestRecord::*field;
    bool first_wins;
  };
  const std::vector<Case> cases = {
      {"scheduled", FrameTimer::NoteScheduled, &PreviewRequestRecord::scheduled_ns, true},
      {"worker_start", FrameTimer::NoteWorkerStart, &PreviewRequestRecord::worker_start_ns, true},
      {"sink_submit", FrameTimer::NoteSinkSubmit, &PreviewRequestRecord::sink_submit_ns, true},
      {"producer_ready", FrameTimer::NoteProducerReady, &PreviewRequestRecord::producer_ready_ns,
       true},
      {"present_wake", FrameTimer::NotePresentWake, &PreviewRequestRecord::present_wake_ns, true},
      {"imported", FrameTimer::NoteImported, &PreviewRequestRecord::imported_ns, true},
      {"consume_begin", FrameTimer::NoteConsumeBegin, &PreviewRequestRecord::consume_begin_ns,
       false},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    ++id;
    Submit(id);
    Advance(kMs);
    const int64_t first = Now();
    c.call(id);
    Advance(kMs);
    const int64_t second = Now();
    c.call(id);
    // Separates the ending from both calls. In the first case they fall at 1001 ms and 1002 ms and
    // the ending at 1003 ms, so a field filled only by the ending matches neither expected value.
    Advance(kMs);
    Fail(id);
    const PreviewRequestRecord record = OnlyRecord();
    EXPECT_EQ(record.*c.field, c.first_wins ? first : second) << c.name;
  }
}

TEST_F(LifecycleTest, StampsFillEarlierUnsetStamps) {
  Submit(1);
  const int64_t submit = Now();
  Advance(2 * kMs);
  FrameTimer::NoteWorkerStart(1);  // no NoteScheduled: scheduled becomes the submit time
  FrameTimer::NotePresentWake(1);  // no NoteProducerReady: producer ready becomes now
  const int64_t wake = Now();
  Advance(kMs);
  Fail(1);
  PreviewRequestRecord record = OnlyRecord();
  EXPECT_EQ(record.scheduled_ns, submit);
  EXPECT_EQ(record.worker_start_ns, wake);
  EXPECT_EQ(record.producer_ready_ns, wake);
  EXPECT_EQ(record.present_wake_ns, wake);

  // Submit, schedule and producer ready each get their own millisecond here, so a scheduled time
  // overwritten by the submit time or by the later stamp would show.
  Submit(2);
  Advance(kMs);
  FrameTimer::NoteScheduled(2);
  const int64_t scheduled = Now();
  Advance(kMs);
  FrameTimer::NoteProducerReady(2);  // scheduled already set: kept
  Fail(2);
  record = OnlyRecord();
  EXPECT_EQ(record.scheduled_ns, scheduled);
  EXPECT_EQ(record.producer_ready_ns, Now());
}

// The wait is stored as the absolute time passed in, and extra_sched_ns is how far that time lies
// before the submit. With a submit at 1000 ms, a wait time of 995 ms gives 5,000,000 ns extra; a
// time at or after the submit gives 0.
TEST_F(LifecycleTest, ScheduleWait) {
  struct Case {
    int64_t t;
    int64_t wait;
    int64_t extra;
  };
  // The clock stands still throughout this test, so this value is also the submit_ns of each
  // request submitted in the loop.
  const int64_t submit = Now();
  const std::vector<Case> cases = {
      {submit, submit, 0},
      {submit + 3 * kMs, submit + 3 * kMs, 0},
      {submit - 5 * kMs, submit - 5 * kMs, 5'000'000},
      {0, 0, 0},   // ignored
      {-4, 0, 0},  // ignored
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    Submit(++id);
    FrameTimer::NoteScheduleWait(id, c.t);
    Fail(id);
    const PreviewRequestRecord record = OnlyRecord();
    EXPECT_EQ(record.schedule_wait_ns, c.wait) << c.t;
    EXPECT_EQ(record.extra_sched_ns, c.extra) << c.t;
  }
}

TEST_F(LifecycleTest, TerminalWithoutImportTakesTheTerminalTime) {
  Submit(1);
  Advance(9 * kMs);
  // The request was never imported, so the ending at 1009 ms supplies both imported_ns and
  // presented_ns. A Stale outcome alone does not set `dropped`.
  FrameTimer::NoteTerminal(1, PreviewTerminalOutcome::Stale, "superseded by 2");
  const PreviewRequestRecord record = OnlyRecord();
  EXPECT_EQ(record.outcome, PreviewTerminalOutcome::Stale);
  EXPECT_EQ(record.reason, "superseded by 2");
  EXPECT_EQ(record.presented_ns, Now());
  EXPECT_EQ(record.imported_ns, Now());
  EXPECT_FALSE(record.dropped);
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 0u);

  // Ended once: later calls with the id are ignored.
  Fail(1);
  FrameTimer::NoteDisplayed(1);
  // OnlyRecord already took the first record from the collector, so a second ending of id 1 would
  // appear here as a new one.
  EXPECT_TRUE(Flushed().empty());
}

TEST_F(LifecycleTest, ImportedTwiceIsSwappedOnce) {
  Submit(1);
  Advance(4 * kMs);
  FrameTimer::NoteImported(1);
  const int64_t imported = Now();
  Advance(kMs);
  // The repeat must neither move the stamp nor list the request a second time. Import stays at
  // 1004 ms, frame end at 1006 ms and swap at 1008 ms, although each call is made again 1 ms
  // later.
  FrameTimer::NoteImported(1);
  Advance(kMs);
  FrameTimer::NoteFrameEnd();
  const int64_t frame_end = Now();
  Advance(kMs);
  FrameTimer::NoteFrameEnd();
  Advance(kMs);
  FrameTimer::NoteFrameSwapped();
  const int64_t swapped = Now();
  Advance(kMs);
  FrameTimer::NoteFrameSwapped();

  const PreviewRequestRecord record = OnlyRecord();
  EXPECT_EQ(record.outcome, PreviewTerminalOutcome::Presented);
  EXPECT_TRUE(record.reason.empty());
  EXPECT_EQ(record.imported_ns, imported);
  // For a swapped request the presented time is the import time; the swap has its own field.
  EXPECT_EQ(record.presented_ns, imported);
  EXPECT_EQ(record.frame_end_ns, frame_end);
  EXPECT_EQ(record.swapped_ns, swapped);
}

TEST_F(LifecycleTest, SwapEndsEveryImportedRequestWithOneTime) {
  Submit(1);
  Submit(2);
  Submit(3);
  Advance(kMs);
  FrameTimer::NoteImported(2);
  FrameTimer::NoteImported(1);
  Advance(kMs);
  FrameTimer::NoteFrameSwapped();
  const std::vector<PreviewRequestRecord> records = Flushed();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].request_id, 2u);  // in import order
  EXPECT_EQ(records[1].request_id, 1u);
  EXPECT_EQ(records[0].swapped_ns, records[1].swapped_ns);
  // Request 3 was never imported, so the swap passes it by and it stays in flight.
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 1u);
}

TEST_F(LifecycleTest, DisplayedLeavesTheImportedList) {
  Submit(1);
  Advance(kMs);
  FrameTimer::NoteImported(1);
  const int64_t imported = Now();
  Advance(kMs);
  FrameTimer::NoteDisplayed(1);
  const int64_t displayed = Now();
  Advance(kMs);
  // Request 1 has already ended. Had its id stayed in the imported list, this swap could end it
  // again or stamp it, but there is one record and its swapped_ns is 0.
  FrameTimer::NoteFrameSwapped();

  const PreviewRequestRecord record = OnlyRecord();
  EXPECT_EQ(record.presented_ns, displayed);
  EXPECT_EQ(record.imported_ns, imported);
  EXPECT_EQ(record.swapped_ns, 0);
}

TEST_F(LifecycleTest, RenderSerialFollowsTheRenderCounter) {
  Submit(1);
  FrameTimer::NoteRenderEnter();
  FrameTimer::NoteRenderEnter();
  FrameTimer::NoteConsumeBegin(1);  // 2
  FrameTimer::NoteRenderEnter();
  FrameTimer::NoteConsumeBegin(1);  // overwritten: 3
  FrameTimer::NoteRenderEnter();
  FrameTimer::NoteImported(1);  // already set: stays 3
  FrameTimer::NoteFrameSwapped();
  EXPECT_EQ(OnlyRecord().render_serial, 3u);

  // No render enter follows the fourth one, so the counter still reads 4 when request 2 is
  // displayed. That request had no NoteConsumeBegin, so the ending itself fills in the serial.
  Submit(2);
  FrameTimer::NoteDisplayed(2);  // unset: takes the counter
  EXPECT_EQ(OnlyRecord().render_serial, 4u);
}

TEST_F(LifecycleTest, GuiUpdateStampsWokenRequestsOnce) {
  Submit(1);
  Submit(2);
  FrameTimer::NotePresentWake(1);
  Advance(kMs);
  // Takes no id: it stamps the in-flight requests that have been woken and have no GUI stamp yet.
  // Request 2 is not woken yet and is skipped; the second call stamps it and leaves request 1 at
  // its earlier time.
  FrameTimer::NoteGuiUpdate();
  const int64_t gui = Now();
  Advance(kMs);
  FrameTimer::NotePresentWake(2);
  FrameTimer::NoteGuiUpdate();
  const int64_t later = Now();
  Fail(1);
  Fail(2);
  const std::vector<PreviewRequestRecord> records = Flushed();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].gui_update_ns, gui);
  EXPECT_EQ(records[1].gui_update_ns, later);
}

TEST_F(LifecycleTest, CarriedValuesAndCpuSlots) {
  Submit(1, true);
  // Each argument has a different value, so two fields filled in the wrong order would be noticed.
  FrameTimer::NoteInputTimes(1, 77, 11, 22, 33, 44);
  FrameTimer::NoteGpuRequestDuration(1, 5 * kMs, static_cast<PreviewGpuTimeStatus>(9));
  FrameTimer::AddCpuDuration(1, PreviewCpuStage::Apply, 3);
  FrameTimer::AddCpuDuration(1, PreviewCpuStage::Apply, 4);
  FrameTimer::AddCpuDuration(1, PreviewCpuStage::Slot7, 5);
  // A stage value beyond the nine slots is not dropped or written out of range; it is added to the
  // slot Encode uses. The 6 here and the 1 from Encode make one of the two 7s below, and Apply's 3
  // + 4 makes the other.
  FrameTimer::AddCpuDuration(1, static_cast<PreviewCpuStage>(9), 6);
  FrameTimer::AddCpuDuration(1, PreviewCpuStage::Encode, 1);
  FrameTimer::AddCpuDuration(1, PreviewCpuStage::Wait, 0);
  // Durations of zero or less are ignored. If this one were added, the Wait slot would hold -8
  // instead of 0.
  FrameTimer::AddCpuDuration(1, PreviewCpuStage::Wait, -8);
  Fail(1);
  const PreviewRequestRecord record = OnlyRecord();
  EXPECT_EQ(record.input_serial, 77u);
  EXPECT_EQ(record.input_aux_ns, 11);
  EXPECT_EQ(record.input_start_ns, 22);
  EXPECT_EQ(record.qml_aux_ns, 33);
  EXPECT_EQ(record.qml_start_ns, 44);
  EXPECT_EQ(record.gpu_request_ns, 5 * kMs);
  EXPECT_EQ(record.gpu_request_status, static_cast<PreviewGpuTimeStatus>(9));
  const std::vector<int64_t> slots(std::begin(record.cpu_stage_ns), std::end(record.cpu_stage_ns));
  EXPECT_EQ(slots, (std::vector<int64_t>{7, 0, 0, 0, 0, 0, 7, 5, 0}));
}

TEST_F(LifecycleTest, FullQueueCountsLostRecords) {
  FrameTimer::SetQueueCapacityForTesting(1);
  // Keeps the writer from draining the queue between the two endings. Otherwise the single place
  // could be free again for request 2 and nothing would be lost.
  FrameTimer::PauseWriterForTesting(true);
  Submit(1);
  Submit(2);
  Fail(1);
  Fail(2);
  EXPECT_EQ(FrameTimer::EventsQueued(), 1u);
  EXPECT_EQ(FrameTimer::EventsLost(), 1u);
  // The flush delivers the queued record although the test never lifts the pause.
  const std::vector<PreviewRequestRecord> records = Flushed();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].request_id, 1u);
  EXPECT_NE(FrameTimer::WrittenLog().find(" lost=1 "), std::string::npos);

  // Capacity 0 means 1.
  FrameTimer::SetQueueCapacityForTesting(0);
  FrameTimer::PauseWriterForTesting(true);
  Submit(3);
  Submit(4);
  Fail(3);
  Fail(4);
  // The count runs on across the flush and the capacity change: 1 from before, plus request 4,
  // which found the single place taken by request 3.
  EXPECT_EQ(FrameTimer::EventsLost(), 2u);
}

TEST_F(LifecycleTest, ShutdownClearsAndResetRestoresTheCapacity) {
  FrameTimer::SetQueueCapacityForTesting(2);
  // These steps leave something in each piece of state that Shutdown must clear: a bound id,
  // request 5 in flight, an open pass with an interned label, and a log written for request 6.
  FrameTimer::BindCurrentRequest(5);
  Submit(5);
  FrameTimer::BeginPass("label", PreviewPassKind::Lens, 0, "");
  Submit(6);
  Fail(6);
  FrameTimer::FlushWriter();
  ASSERT_FALSE(FrameTimer::WrittenLog().empty());

  FrameTimer::Shutdown();
  EXPECT_EQ(FrameTimer::Mode(), FrameTimerMode::Off);
  EXPECT_EQ(FrameTimer::EventsQueued(), 0u);
  EXPECT_EQ(FrameTimer::EventsLost(), 0u);
  EXPECT_EQ(FrameTimer::PendingSampleCount(), 0u);
  EXPECT_EQ(FrameTimer::InternCount(), 0u);
  EXPECT_TRUE(FrameTimer::WrittenLog().empty());
  EXPECT_EQ(FrameTimer::CurrentRequestId(), 0u);

  // The capacity survives a shutdown but not a reset.
  FrameTimer::Initialize();
  FrameTimer::PauseWriterForTesting(true);
  // Three finished requests against the capacity of 2 set before the shutdown: two are queued. A
  // return to the default would have queued all three.
  for (uint64_t id = 1; id <= 3; ++id) {
    Submit(id);
    Fail(id);
  }
  EXPECT_EQ(FrameTimer::EventsQueued(), 2u);

  FrameTimer::ResetForTesting();
  FrameTimer::Initialize();
  FrameTimer::PauseWriterForTesting(true);
  // One more than the default capacity of 32, so exactly one record is lost.
  for (uint64_t id = 1; id <= 33; ++id) {
    Submit(id);
    Fail(id);
  }
  EXPECT_EQ(FrameTimer::EventsQueued(), 32u);
  EXPECT_EQ(FrameTimer::EventsLost(), 1u);
}

TEST_F(LifecycleTest, ClockReplacement) {
  // A clock that never moves stamps every call with its one value.
  Submit(1);
  FrameTimer::NoteScheduled(1);
  FrameTimer::NoteWorkerStart(1);
  FrameTimer::NoteDisplayed(1);
  const PreviewRequestRecord record = OnlyRecord();
  EXPECT_EQ(record.submit_ns, 1000 * kMs);
  EXPECT_EQ(record.scheduled_ns, 1000 * kMs);
  EXPECT_EQ(record.worker_start_ns, 1000 * kMs);
  EXPECT_EQ(record.presented_ns, 1000 * kMs);
  EXPECT_EQ(FrameTimer::NowNs(), 1000 * kMs);

  // An empty pointer brings the steady clock back, and the recorder lets go of the old one.
  std::weak_ptr<FakeClock> old = clock_;
  // The fixture's own reference has to go first; otherwise the weak pointer could not expire,
  // whatever the recorder does.
  clock_.reset();
  FrameTimer::SetClock(nullptr);
  EXPECT_TRUE(old.expired());
  const auto steady = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // Reads the steady clock before and after the recorder's reading. As that clock never goes
  // backwards, a value between the two shows that NowNs uses the same clock in nanoseconds.
  const int64_t before = steady();
  const int64_t now = FrameTimer::NowNs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, steady());
  // Gives the fixture a clock again, because Now() and Advance() dereference clock_.
  clock_ = std::make_shared<FakeClock>(0);
}

}  // namespace
}  // namespace orvane::diag::testing
