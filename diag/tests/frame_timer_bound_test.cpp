// Intervals, passes, sub-stages, GPU time and attached data of the request bound to a thread.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "frame_timer_test_support.h"

namespace orvane::diag::testing {
namespace {

// Starts with request kId submitted and bound to the test's thread, so recording calls that take
// no id land in that request.
class BoundTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    Submit(kId);
    FrameTimer::BindCurrentRequest(kId);
  }

  // Ends kId as failed and takes the single record that results. Tests that submit requests of
  // their own end those by id instead and leave kId open.
  PreviewRequestRecord Finish() {
    Fail(kId);
    return OnlyRecord();
  }

  static constexpr uint64_t kId = 42;
};

TEST_F(BoundTest, BindingIsPerThread) {
  EXPECT_EQ(FrameTimer::CurrentRequestId(), kId);
  // Starts at 1, so that the zero expected below must have been written by the other thread.
  uint64_t seen_elsewhere = 1;
  std::thread([&] { seen_elsewhere = FrameTimer::CurrentRequestId(); }).join();
  EXPECT_EQ(seen_elsewhere, 0u);
  FrameTimer::ClearCurrentRequest();
  EXPECT_EQ(FrameTimer::CurrentRequestId(), 0u);

  // Unbound, or bound to an id not in flight: nothing is recorded.
  FrameTimer::BeginPass("lost", PreviewPassKind::Lens, 0, "");
  FrameTimer::BindCurrentRequest(999);
  FrameTimer::BeginPass("lost", PreviewPassKind::Lens, 0, "");
  // The request can still be ended here although the thread is bound to 999, because Fail is given
  // the id.
  EXPECT_TRUE(Finish().passes.empty());
}

// An open interval belongs to the request and not to the thread that began it. The second thread
// binds itself to the same id, and its EndPass closes the pass opened 4 ms earlier. The join has
// to come before Finish, or the request could end with the pass still open.
TEST_F(BoundTest, IntervalsOpenedOnOneThreadCloseOnAnother) {
  FrameTimer::BeginPass("shared", PreviewPassKind::Drt, 0, "");
  Advance(4 * kMs);
  std::thread([] {
    FrameTimer::BindCurrentRequest(kId);
    FrameTimer::EndPass();
  }).join();
  const PreviewRequestRecord record = Finish();
  ASSERT_EQ(record.passes.size(), 1u);
  EXPECT_EQ(record.passes[0].cpu_ns, 4 * kMs);
}

// Passes, CPU intervals and sub-stages share one limit: the pass and the 15 CPU intervals below
// already fill all 16 places.
TEST_F(BoundTest, SixteenOpenIntervalsAtMost) {
  FrameTimer::BeginPass("p", PreviewPassKind::Lens, 0, "");
  for (int i = 0; i < 15; ++i) {
    FrameTimer::BeginCpu(PreviewCpuStage::Slot1);
  }
  FrameTimer::BeginCpu(PreviewCpuStage::Apply);             // 17th: ignored
  FrameTimer::BeginPass("q", PreviewPassKind::Drt, 0, "");  // ignored
  FrameTimer::BeginSubStage(PreviewSubStageKind::Mix);      // ignored
  Advance(kMs);
  FrameTimer::EndCpu(PreviewCpuStage::Apply);  // nothing open with that stage
  FrameTimer::EndSubStage();
  const PreviewRequestRecord record = Finish();
  // A size of 1 shows that "q" got no record at all, rather than a record without a time.
  ASSERT_EQ(record.passes.size(), 1u);
  EXPECT_TRUE(record.passes[0].sub_stages.empty());
  EXPECT_EQ(record.cpu_stage_ns[0], 0);
}

// Both loops close each interval before they open the next, so the limit on open intervals plays
// no part. What is tested here is how many passes a request and how many sub-stages a pass may
// hold.
TEST_F(BoundTest, ThirtyTwoPassesAndTwelveSubStagesAtMost) {
  for (int i = 0; i < 33; ++i) {
    FrameTimer::BeginPass("p" + std::to_string(i), PreviewPassKind::Lens, i, "");
    FrameTimer::EndPass();
  }
  // The 33rd pass left no record, so these sub-stages go to "p31", the last pass kept. The loop
  // offers kinds 0 to 12; with 12 places the last one kept is kind 11, LlfRemap, and kind 12 is
  // dropped.
  for (int i = 0; i < 13; ++i) {
    FrameTimer::BeginSubStage(static_cast<PreviewSubStageKind>(i));
    FrameTimer::EndSubStage();
  }
  const PreviewRequestRecord record = Finish();
  ASSERT_EQ(record.passes.size(), 32u);
  EXPECT_EQ(record.passes[31].label, "p31");
  EXPECT_EQ(record.passes[31].pass_value, 31u);
  ASSERT_EQ(record.passes[31].sub_stages.size(), 12u);
  EXPECT_EQ(record.passes[31].sub_stages[11].kind, PreviewSubStageKind::LlfRemap);
  EXPECT_TRUE(record.passes[0].sub_stages.empty());
}

TEST_F(BoundTest, SubStagesAttachToTheLastPass) {
  FrameTimer::BeginSubStage(PreviewSubStageKind::Mix);  // no pass yet: ignored
  FrameTimer::EndSubStage();
  FrameTimer::BeginPass("first", PreviewPassKind::Lens, 0, "");
  FrameTimer::EndPass();
  FrameTimer::BeginPass("second", PreviewPassKind::Drt, 0, "");
  FrameTimer::EndPass();
  FrameTimer::BeginSubStage(PreviewSubStageKind::DngWarp);  // after EndPass: still the last pass
  Advance(2 * kMs);
  FrameTimer::EndSubStage();
  const PreviewRequestRecord record = Finish();
  ASSERT_EQ(record.passes.size(), 2u);
  // The sub-stage begun before there was a pass is dropped for good; it is not held back and given
  // to "first".
  EXPECT_TRUE(record.passes[0].sub_stages.empty());
  ASSERT_EQ(record.passes[1].sub_stages.size(), 1u);
  EXPECT_EQ(record.passes[1].sub_stages[0].kind, PreviewSubStageKind::DngWarp);
  EXPECT_EQ(record.passes[1].sub_stages[0].cpu_ns, 2 * kMs);
}

TEST_F(BoundTest, EndCpuClosesTheMostRecentIntervalOfThatExactStage) {
  FrameTimer::BeginCpu(PreviewCpuStage::Slot3);  // t = 0
  Advance(1 * kMs);
  FrameTimer::BeginCpu(PreviewCpuStage::Slot5);  // t = 1
  Advance(1 * kMs);
  FrameTimer::BeginCpu(PreviewCpuStage::Slot3);  // t = 2
  FrameTimer::BeginCpu(static_cast<PreviewCpuStage>(9));
  Advance(8 * kMs);
  FrameTimer::EndCpu(PreviewCpuStage::Slot3);   // t = 10: closes the one opened at 2
  FrameTimer::EndCpu(PreviewCpuStage::Encode);  // stage 6 is not stage 9: nothing closes
  Advance(10 * kMs);
  FrameTimer::EndCpu(PreviewCpuStage::Slot3);           // t = 20: closes the one opened at 0
  FrameTimer::EndCpu(static_cast<PreviewCpuStage>(9));  // opened at 2: adds to slot 6
  Advance(10 * kMs);
  FrameTimer::EndCpu(PreviewCpuStage::Slot5);  // t = 30
  FrameTimer::EndCpu(PreviewCpuStage::Slot5);  // nothing left
  const PreviewRequestRecord record = Finish();
  // Intervals of one stage are summed even where they overlap: 2 to 10 gives 8 ms and 0 to 20
  // gives 20 ms, so 28 ms come out of a span of 20.
  EXPECT_EQ(record.cpu_stage_ns[3], 8 * kMs + 20 * kMs);
  EXPECT_EQ(record.cpu_stage_ns[5], 29 * kMs);
  // Opened at 2 and closed at 20. Intervals are matched by the stage value as passed, and the slot
  // is chosen separately, so 9 and Encode both add to slot 6 yet do not close each other.
  EXPECT_EQ(record.cpu_stage_ns[6], 18 * kMs);
}

TEST_F(BoundTest, NestedSubStagesAddUpInTheInnermost) {
  FrameTimer::BeginPass("p", PreviewPassKind::Lens, 0, "");
  FrameTimer::BeginSubStage(PreviewSubStageKind::LlfExtract);  // A at 0
  Advance(1 * kMs);
  FrameTimer::BeginSubStage(PreviewSubStageKind::Mix);  // B at 1
  Advance(2 * kMs);
  FrameTimer::EndSubStage();  // closes B's interval at 3: +2 to B
  Advance(3 * kMs);
  FrameTimer::EndSubStage();  // closes A's interval at 6: +6 to B, the last sub-stage
  Advance(4 * kMs);
  FrameTimer::EndPass();  // pass 10 ms, less 8 ms of sub-stages
  const PreviewRequestRecord record = Finish();
  ASSERT_EQ(record.passes.size(), 1u);
  const PreviewPassRecord& pass = record.passes[0];
  ASSERT_EQ(pass.sub_stages.size(), 2u);
  // The first sub-stage was open for 6 ms and still shows none: closing an interval adds its time
  // to the last sub-stage of the pass, not to the one that opened it.
  EXPECT_EQ(pass.sub_stages[0].cpu_ns, 0);
  EXPECT_EQ(pass.sub_stages[1].cpu_ns, 8 * kMs);
  // The clock moved 1 + 2 + 3 + 4 = 10 ms while the pass was open, and the sub-stages hold 2 + 6 =
  // 8 ms, which leaves 2.
  EXPECT_EQ(pass.cpu_ns, 2 * kMs);
}

// One pass of `pass_ms` holding sub-stages of the given lengths, and CPU slot 6 of `encode_ms`.
struct NestedCase {
  // Clock time from the pass's begin to its end, which may be less than the sum of sub_ms.
  int64_t pass_ms;
  std::vector<int64_t> sub_ms;
  int64_t encode_ms;
  // pass_ms less the sum of sub_ms, held at 0 when the parts are longer.
  int64_t expected_pass_ms;
  // encode_ms less the pass's remaining time and its sub-stages' time, also held at 0.
  int64_t expected_encode_ms;
};

TEST_F(BoundTest, PassAndEncodeTimesExcludeNestedTimes) {
  // First case: the sub-stages take 3 + 4 = 7 ms, so the pass keeps 10 - 7 = 3, and slot 6 keeps
  // 20 - 3 - 7 = 10. In the second, 2 - 3 would be negative and gives 0; in the third, 4 - 5 does
  // the same for slot 6.
  const std::vector<NestedCase> cases = {
      {10, {3, 4}, 20, 3, 10},  // slot 6 less all pass and sub-stage time
      {2, {3}, 0, 0, 0},        // sub-stages longer than their pass
      {5, {}, 4, 5, 0},         // slot 6 shorter than the passes
      {0, {}, 4, 0, 4},         // nothing to subtract
  };
  uint64_t id = 1000;
  for (const NestedCase& c : cases) {
    // A fresh request per case, so that times from one case cannot add to the next.
    Submit(++id);
    FrameTimer::BindCurrentRequest(id);
    FrameTimer::AddCpuDuration(id, PreviewCpuStage::Encode, c.encode_ms * kMs);
    FrameTimer::BeginPass("p", PreviewPassKind::Lens, 0, "");
    int64_t sub_total = 0;
    for (int64_t ms : c.sub_ms) {
      FrameTimer::BeginSubStage(PreviewSubStageKind::Pointwise);
      Advance(ms * kMs);
      FrameTimer::EndSubStage();
      sub_total += ms;
    }
    // In the second case this moves the clock by 2 - 3 = -1 ms, which makes the pass last 2 ms
    // around a sub-stage of 3 ms.
    Advance((c.pass_ms - sub_total) * kMs);  // may be negative: a pass shorter than its parts
    FrameTimer::EndPass();
    Fail(id);
    const PreviewRequestRecord record = OnlyRecord();
    ASSERT_EQ(record.passes.size(), 1u);
    EXPECT_EQ(record.passes[0].cpu_ns, c.expected_pass_ms * kMs) << c.pass_ms;
    EXPECT_EQ(record.cpu_stage_ns[6], c.expected_encode_ms * kMs) << c.pass_ms;
  }
}

TEST_F(BoundTest, GpuDurationsAndTheirStatus) {
  FrameTimer::BeginPass("a", PreviewPassKind::Lens, 0, "");
  // A target is taken while its interval is open, but it holds plain ids and indices, so it can
  // still be used after the interval has closed and from a thread that is bound to no request.
  const PreviewGpuSampleTarget pass_target = FrameTimer::CurrentGpuSampleTarget();
  FrameTimer::BeginSubStage(PreviewSubStageKind::Mix);
  const PreviewGpuSampleTarget sub_target = FrameTimer::CurrentGpuSampleTarget();
  FrameTimer::EndSubStage();
  FrameTimer::EndPass();
  FrameTimer::BeginPass("b", PreviewPassKind::Drt, 0, "");
  FrameTimer::SetPassState(PreviewExecutionState::Skipped);
  FrameTimer::EndPass();

  EXPECT_TRUE(pass_target.valid);
  EXPECT_FALSE(pass_target.is_sub_stage);
  EXPECT_TRUE(sub_target.is_sub_stage);
  EXPECT_EQ(sub_target.sub_stage_index, 0);

  // Reported later from another thread, by the targets' ids.
  std::thread([&] {
    FrameTimer::NoteGpuDuration(pass_target.request_id, pass_target.pass_index, false, 0, 10 * kMs,
                                PreviewGpuTimeStatus::Valid);
    FrameTimer::NoteGpuDuration(sub_target.request_id, sub_target.pass_index, true,
                                sub_target.sub_stage_index, 4 * kMs, PreviewGpuTimeStatus::Valid);
    FrameTimer::NoteGpuDuration(kId, 1, false, 0, 9 * kMs, PreviewGpuTimeStatus::Valid);  // skipped
    FrameTimer::NoteGpuDuration(kId, 2, false, 0, 9 * kMs, PreviewGpuTimeStatus::Valid);  // no pass
    FrameTimer::NoteGpuDuration(kId, 0, true, 1, 9 * kMs, PreviewGpuTimeStatus::Valid);   // no sub
    FrameTimer::NoteGpuDuration(0, 0, false, 0, 9 * kMs, PreviewGpuTimeStatus::Valid);
  }).join();

  const PreviewRequestRecord record = Finish();
  ASSERT_EQ(record.passes.size(), 2u);
  // The pass was reported with 10 ms and its sub-stage with 4, so 10 - 4 = 6 stay with the pass.
  EXPECT_EQ(record.passes[0].gpu_ns, 6 * kMs);  // exclusive of its sub-stage
  EXPECT_EQ(record.passes[0].gpu_status, PreviewGpuTimeStatus::Valid);
  EXPECT_EQ(record.passes[0].sub_stages[0].gpu_ns, 4 * kMs);
  EXPECT_EQ(record.passes[1].gpu_status, PreviewGpuTimeStatus::None);
  EXPECT_EQ(record.passes[1].state, PreviewExecutionState::Skipped);
  EXPECT_EQ(record.gpu_request_status, PreviewGpuTimeStatus::Valid);
  // The request's sum is built from the exclusive times, 6 + 4 = 10, so the sub-stage is not
  // counted twice. None of the 9 ms reports gets in.
  EXPECT_EQ(record.gpu_request_ns, 10 * kMs);
}

TEST_F(BoundTest, RequestGpuTimeFromPasses) {
  struct Case {
    const char* name;
    PreviewGpuTimeStatus pass_status;
    int64_t pass_ns;
    PreviewGpuTimeStatus sub_status;
    int64_t sub_ns;
    PreviewGpuTimeStatus own_status;
    int64_t own_ns;
    PreviewGpuTimeStatus expected_status;
    int64_t expected_ns;
  };
  using S = PreviewGpuTimeStatus;
  // The request's status and its figure are filled in separately, each from the passes only if the
  // request has none of its own. "own figure kept" therefore pairs its own 8 ms with the pass's
  // Valid, and the "takes the sum" case keeps its own Invalid beside the pass's 5 ms. Invalid
  // samples add no time.
  const std::vector<Case> cases = {
      {"only invalid samples", S::Invalid, 3 * kMs, S::Invalid, kMs, S::None, 0, S::Invalid, 0},
      {"one valid pass", S::Valid, 5 * kMs, S::None, 0, S::None, 0, S::Valid, 5 * kMs},
      {"own figure kept", S::Valid, 5 * kMs, S::None, 0, S::None, 8 * kMs, S::Valid, 8 * kMs},
      {"valid sub-stage under a pass without status", S::None, 0, S::Valid, 2 * kMs, S::None, 0,
       S::Valid, 2 * kMs},
      {"invalid pass hides its sub-stages", S::Invalid, 0, S::Valid, 2 * kMs, S::None, 0, S::Valid,
       0},
      {"own status without figure takes the sum", S::Valid, 5 * kMs, S::None, 0, S::Invalid, 0,
       S::Invalid, 5 * kMs},
      {"no samples", S::None, 0, S::None, 0, S::None, 0, S::None, 0},
  };
  uint64_t id = 500;
  for (const Case& c : cases) {
    Submit(++id);
    FrameTimer::BindCurrentRequest(id);
    FrameTimer::BeginPass("p", PreviewPassKind::Lens, 0, "");
    FrameTimer::BeginSubStage(PreviewSubStageKind::Mix);
    FrameTimer::EndSubStage();
    FrameTimer::EndPass();
    FrameTimer::NoteGpuDuration(id, 0, false, 0, c.pass_ns, c.pass_status);
    FrameTimer::NoteGpuDuration(id, 0, true, 0, c.sub_ns, c.sub_status);
    // Cases without a figure or status of their own skip the call, so they test a request that was
    // given neither.
    if (c.own_status != S::None || c.own_ns != 0) {
      FrameTimer::NoteGpuRequestDuration(id, c.own_ns, c.own_status);
    }
    Fail(id);
    const PreviewRequestRecord record = OnlyRecord();
    EXPECT_EQ(record.gpu_request_status, c.expected_status) << c.name;
    EXPECT_EQ(record.gpu_request_ns, c.expected_ns) << c.name;
  }
}

TEST_F(BoundTest, StatesBlockLaterGpuDurations) {
  FrameTimer::BeginPass("p", PreviewPassKind::Lens, 0, "");
  FrameTimer::BeginSubStage(PreviewSubStageKind::Mix);
  FrameTimer::SetSubStageState(PreviewExecutionState::Skipped);
  FrameTimer::EndSubStage();
  FrameTimer::BeginSubStage(PreviewSubStageKind::Lens);
  FrameTimer::EndSubStage();
  FrameTimer::EndPass();
  FrameTimer::NoteGpuDuration(kId, 0, true, 0, kMs, PreviewGpuTimeStatus::Valid);  // skipped
  FrameTimer::NoteGpuDuration(kId, 0, true, 1, kMs, PreviewGpuTimeStatus::Valid);
  // Reaches the pass although EndPass has already run, since the last pass is still the current
  // one for its state.
  FrameTimer::SetPassState(PreviewExecutionState::Skipped);  // now the pass and all its parts
  FrameTimer::NoteGpuDuration(kId, 0, true, 1, 7 * kMs, PreviewGpuTimeStatus::Valid);
  FrameTimer::NoteGpuDuration(kId, 0, false, 0, 7 * kMs, PreviewGpuTimeStatus::Valid);
  const PreviewRequestRecord record = Finish();
  const PreviewPassRecord& pass = record.passes.at(0);
  EXPECT_EQ(pass.sub_stages.at(0).gpu_status, PreviewGpuTimeStatus::None);
  EXPECT_EQ(pass.sub_stages.at(0).state, PreviewExecutionState::Skipped);
  // The 1 ms reported before the pass was skipped stays, and the later 7 ms do not replace it: a
  // state stops further reports but does not erase earlier ones.
  EXPECT_EQ(pass.sub_stages.at(1).gpu_ns, kMs);
  EXPECT_EQ(pass.gpu_status, PreviewGpuTimeStatus::None);
}

TEST_F(BoundTest, GpuSampleTargets) {
  // Compares all five fields, so a leftover index in a target that is not valid would fail too.
  auto is_zero = [](const PreviewGpuSampleTarget& t) {
    return t.request_id == 0 && t.pass_index == 0 && t.sub_stage_index == 0 && !t.is_sub_stage &&
           !t.valid;
  };
  EXPECT_TRUE(is_zero(FrameTimer::CurrentGpuSampleTarget()));  // no pass

  FrameTimer::BeginPass("a", PreviewPassKind::Lens, 0, "");
  FrameTimer::EndPass();
  FrameTimer::BeginCpu(PreviewCpuStage::Apply);
  // Pass "a" is closed, and a closed pass gives no target, although a sub-stage begun now would
  // still attach to it.
  EXPECT_TRUE(is_zero(FrameTimer::CurrentGpuSampleTarget()));  // only a CPU interval open

  FrameTimer::EndCpu(PreviewCpuStage::Apply);
  FrameTimer::BeginPass("b", PreviewPassKind::Drt, 0, "");
  FrameTimer::BeginCpu(PreviewCpuStage::Apply);
  // The CPU interval was opened last, yet it is passed over and the open pass beneath it is found.
  // The index is 1 because "a" is pass 0.
  PreviewGpuSampleTarget target = FrameTimer::CurrentGpuSampleTarget();
  EXPECT_EQ(target.request_id, kId);
  EXPECT_EQ(target.pass_index, 1);
  EXPECT_FALSE(target.is_sub_stage);
  EXPECT_TRUE(target.valid);

  FrameTimer::BeginSubStage(PreviewSubStageKind::Mix);
  FrameTimer::BeginSubStage(PreviewSubStageKind::Lens);
  // With two sub-stages open the innermost one is the target, index 1 within pass "b".
  target = FrameTimer::CurrentGpuSampleTarget();
  EXPECT_TRUE(target.is_sub_stage);
  EXPECT_EQ(target.pass_index, 1);
  EXPECT_EQ(target.sub_stage_index, 1);

  FrameTimer::SetMode(FrameTimerMode::Off);
  EXPECT_TRUE(is_zero(FrameTimer::CurrentGpuSampleTarget()));
  // Recording is turned on again first, so that the next check cannot succeed merely because the
  // mode is off.
  FrameTimer::SetMode(FrameTimerMode::Recording);
  FrameTimer::ClearCurrentRequest();
  EXPECT_TRUE(is_zero(FrameTimer::CurrentGpuSampleTarget()));
}

TEST_F(BoundTest, DevelopRenderAndResources) {
  PreviewDevelopDecodeParams params;
  params.decode_res = PreviewDecodeRes::Quarter;
  params.width = 1500;
  params.opaque_1_3[1] = 0xdeadbeef;
  FrameTimer::NoteDevelopLayout(static_cast<PreviewDevelopLayout>(4));  // no develop yet: lost
  FrameTimer::NoteDevelopDecode(params);
  // Kept this time, because the layout is part of the develop data and a decode has now been
  // noted.
  FrameTimer::NoteDevelopLayout(static_cast<PreviewDevelopLayout>(3));
  FrameTimer::NoteRenderExtent(800, 600);
  PreviewResourceSnapshot snapshot;
  snapshot.peak_bytes = 123;
  snapshot.opaque_16_19[3] = 9;
  FrameTimer::NoteResourceSnapshot(snapshot);

  const PreviewRequestRecord record = Finish();
  EXPECT_TRUE(record.has_develop);
  EXPECT_EQ(record.develop.decode_res, PreviewDecodeRes::Quarter);
  EXPECT_EQ(record.develop.width, 1500u);
  EXPECT_EQ(record.develop.opaque_1_3[1], 0xdeadbeefu);
  EXPECT_EQ(record.develop.layout, static_cast<PreviewDevelopLayout>(3));
  EXPECT_EQ(record.render_width, 800u);
  EXPECT_EQ(record.render_height, 600u);
  EXPECT_TRUE(record.has_resources);
  EXPECT_EQ(record.resources.peak_bytes, 123u);
  EXPECT_EQ(record.resources.opaque_16_19[3], 9u);
}

TEST_F(BoundTest, LabelsAreInternedUpToTheTableLimit) {
  FrameTimer::BeginPass("", PreviewPassKind::Lens, 0, "");  // empty: index 0, no growth
  FrameTimer::EndPass();
  FrameTimer::BeginPass("early", PreviewPassKind::Lens, 0, "early");  // one entry for both
  FrameTimer::EndPass();
  EXPECT_EQ(FrameTimer::InternCount(), 1u);
  Fail(kId);
  FrameTimer::FlushWriter();

  // Fill the table: 65,535 distinct non-empty labels, 32 passes per request.
  FrameTimer::PauseWriterForTesting(true);  // keep the writer out of the way
  uint64_t id = 10'000;
  // Starts at 1 because "early" is already in the table. The loop adds "label-1" to "label-65534",
  // which makes 1 + 65,534 = 65,535 entries.
  std::size_t made = 1;
  while (made < 65'535) {
    Submit(++id);
    FrameTimer::BindCurrentRequest(id);
    // Stops at 32 because a further pass of the same request would be dropped. The 65,534 labels
    // take 2,048 requests, the last of them with 30 passes.
    for (int p = 0; p < 32 && made < 65'535; ++p) {
      FrameTimer::BeginPass("label-" + std::to_string(made++), PreviewPassKind::Lens, 0, "");
      FrameTimer::EndPass();
    }
    Fail(id);
  }
  EXPECT_EQ(FrameTimer::InternCount(), 65'535u);
  FrameTimer::FlushWriter();
  // Discards the records of the filling loop, so that OnlyRecord below finds just the last
  // request's.
  collector_.Take();

  Submit(++id);
  FrameTimer::BindCurrentRequest(id);
  // With the table full a new label is recorded as empty text, while the pass itself is kept.
  FrameTimer::BeginPass("one too many", PreviewPassKind::Lens, 0, "");
  FrameTimer::EndPass();
  // Texts already in the table are still found, from the first one entered to the last.
  FrameTimer::BeginPass("early", PreviewPassKind::Drt, 0, "label-65534");
  FrameTimer::EndPass();
  Fail(id);
  const PreviewRequestRecord record = OnlyRecord();
  EXPECT_EQ(FrameTimer::InternCount(), 65'535u);
  ASSERT_EQ(record.passes.size(), 2u);
  EXPECT_EQ(record.passes[0].label, "");
  EXPECT_EQ(record.passes[1].label, "early");
  EXPECT_EQ(record.passes[1].sub_label, "label-65534");
}

}  // namespace
}  // namespace orvane::diag::testing
