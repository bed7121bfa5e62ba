// The profiler's bookkeeping on the CPU-backed runtime: misuse texts, scripted event times,
// the frame and host-wait clocks, the per-thread active profiler and event ownership.

#include "orvane/neural_cfa/neural_cfa_profiler.h"

#include "orvane/testing/error_of.h"

#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace orvane {
namespace {

namespace fake = orvane::fake_cuda;
using Range = NeuralCfaProfileRange;

using orvane::testing::ErrorOf;

// Each test gets its own fixture object, so no profiler state carries over between tests. Scripted
// times, injected failures and the live event count belong to the fake runtime instead, which is
// why SetUp resets it before each body. profiler_ is built before SetUp runs, so the reset comes
// after its constructor.
class Profiler : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  NeuralCfaProfiler profiler_;
  cudaStream_t s_ = nullptr;
};

// One profiler goes through the whole sequence, so every refused call must leave the open range,
// layer, frame and wait as they were. If a refused BeginRange closed pack_conv, for example, the
// later EndRange would throw and end the test.
TEST_F(Profiler, MisuseTexts) {
  profiler_.BeginRange(Range::pack_conv, s_);
  EXPECT_EQ(ErrorOf([&] { profiler_.BeginRange(Range::pack_conv, s_); }), "NeuralCfaProfiler: nested range pack_conv");
  // Open state is held per range: pack_conv being open does not let trunk be closed.
  EXPECT_EQ(ErrorOf([&] { profiler_.EndRange(Range::trunk, s_); }),
            "NeuralCfaProfiler: EndRange without Begin for trunk");
  // The named ranges take the values 0 to 8, so 9 is the first invalid one. BeginRange has its own
  // text for it, while EndRange reports it as a range that was not begun, under the name unknown.
  EXPECT_EQ(ErrorOf([&] { profiler_.BeginRange(static_cast<Range>(9), s_); }), "NeuralCfaProfiler: invalid range");
  EXPECT_EQ(ErrorOf([&] { profiler_.EndRange(static_cast<Range>(9), s_); }),
            "NeuralCfaProfiler: EndRange without Begin for unknown");
  // A layer may open while pack_conv is still open, because layers and ranges are tracked
  // separately.
  profiler_.BeginTrunkLayer(1, s_);
  EXPECT_EQ(ErrorOf([&] { profiler_.EndTrunkLayer(2, s_); }), "NeuralCfaProfiler: EndTrunkLayer mismatch");
  EXPECT_EQ(ErrorOf([&] { profiler_.BeginTrunkLayer(3, s_); }), "NeuralCfaProfiler: nested trunk layer");
  // Layer 1 is still open here, yet the text names the negative index, so the sign is checked
  // before nesting.
  EXPECT_EQ(ErrorOf([&] { profiler_.BeginTrunkLayer(-1, s_); }), "NeuralCfaProfiler: negative trunk layer");
  // With both a range and a layer open, the range is reported first. The failed Finalize leaves
  // the profiler usable, so the calls below can close one item at a time and reach the next text.
  EXPECT_EQ(ErrorOf([&] { profiler_.Finalize(); }), "NeuralCfaProfiler: unclosed range pack_conv");
  profiler_.EndRange(Range::pack_conv, s_);
  EXPECT_EQ(ErrorOf([&] { profiler_.Finalize(); }), "NeuralCfaProfiler: unclosed trunk layer");
  profiler_.EndTrunkLayer(1, s_);
  EXPECT_EQ(ErrorOf([&] { profiler_.EndFrame(s_); }), "NeuralCfaProfiler: EndFrame without open frame");
  profiler_.BeginFrame(s_);
  EXPECT_EQ(ErrorOf([&] { profiler_.BeginFrame(s_); }), "NeuralCfaProfiler: nested BeginFrame");
  EXPECT_EQ(ErrorOf([&] { profiler_.Finalize(); }), "NeuralCfaProfiler: frame not ended before Finalize");
  EXPECT_EQ(ErrorOf([&] { profiler_.EndHostStreamWait(); }), "NeuralCfaProfiler: EndHostStreamWait without Begin");
  profiler_.BeginHostStreamWait();
  EXPECT_EQ(ErrorOf([&] { profiler_.BeginHostStreamWait(); }), "NeuralCfaProfiler: nested BeginHostStreamWait");
  // The frame ends although the host wait is still open. Only Finalize insists that the wait was
  // closed.
  profiler_.EndFrame(s_);
  EXPECT_EQ(ErrorOf([&] { profiler_.Finalize(); }), "NeuralCfaProfiler: unclosed host stream wait");
  EXPECT_FALSE(profiler_.finalized());
}

TEST_F(Profiler, FinalizeWithoutFrame) {
  profiler_.Finalize();
  EXPECT_TRUE(profiler_.finalized());
  EXPECT_EQ(profiler_.batch_cuda_ms(), 0.0);
  EXPECT_EQ(profiler_.wall_ms(), 0.0);
  const std::string body = profiler_.ToJsonObjectBody();
  // These percentages divide by the batch GPU time, so at 0 ms the whole member is left out.
  EXPECT_EQ(body.find("ranges_pct_of_batch_cuda"), std::string::npos);
  EXPECT_NE(body.find(R"("wall_exceeds_batch_cuda_by_ge_10pct":false)"), std::string::npos);
}

TEST_F(Profiler, TrunkLayersAndRangesFromEventTimes) {
  profiler_.BeginFrame(s_);
  for (int layer = 0; layer < 8; ++layer) {
    profiler_.BeginTrunkLayer(layer, s_);
    profiler_.EndTrunkLayer(layer, s_);
  }
  profiler_.BeginRange(Range::post_output, s_);
  profiler_.EndRange(Range::post_output, s_);
  profiler_.NoteTile();
  profiler_.EndFrame(s_);
  profiler_.BeginHostStreamWait();
  profiler_.EndHostStreamWait();
  // Ten times for ten intervals: the eight layers in order, then post_output, then the frame. A
  // change in the order in which Finalize asks for elapsed times needs the same change here.
  fake::ScriptElapsedTimes({1, 1, 1, 1, 1, 1, 1, 1, 2.5f, 20});
  profiler_.Finalize();
  EXPECT_EQ(profiler_.trunk_layers_ms(), std::vector<double>(8, 1.0));
  // No trunk range was opened. The figure is the sum of the layers, 8 x 1 ms.
  EXPECT_EQ(profiler_.range_sum_ms(Range::trunk), 8.0);
  EXPECT_EQ(profiler_.range_sum_ms(Range::post_output), 2.5);
  EXPECT_EQ(profiler_.batch_cuda_ms(), 20.0);
  // 8 + 2.5 = 10.5. The host stream wait comes from a real clock and is not part of this sum, so
  // an exact comparison holds.
  EXPECT_EQ(profiler_.sum_of_cuda_ranges_ms(), 10.5);
  EXPECT_GT(profiler_.wall_ms(), 0.0);
  EXPECT_GE(profiler_.range_sum_ms(Range::stream_wait), 0.0);
  // An out-of-range value reads as 0 here, whereas BeginRange throws for it.
  EXPECT_EQ(profiler_.range_sum_ms(static_cast<Range>(12)), 0.0);
  EXPECT_EQ(profiler_.tile_count(), 1);

  // A second Finalize changes nothing, even with other times scripted.
  fake::ScriptElapsedTimes({100, 100, 100, 100, 100, 100, 100, 100, 100, 100});
  profiler_.Finalize();
  EXPECT_EQ(profiler_.batch_cuda_ms(), 20.0);

  const std::string body = profiler_.ToJsonObjectBody();
  EXPECT_NE(body.find(R"("tile_count":1,)"), std::string::npos) << body;
  // 10.5 / 20 = 0.525. The searched text stops before the ratios that depend on the measured wall
  // time, which differs from run to run.
  EXPECT_NE(body.find(R"("batch_cuda_ms":20,"sum_of_cuda_ranges_ms":10.5,"sum_ranges_over_batch_cuda":0.525,)"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("trunk_layers_ms":[1,1,1,1,1,1,1,1],)"), std::string::npos) << body;
}

TEST_F(Profiler, ResetKeepsOnlyTheFrameEvents) {
  profiler_.BeginFrame(s_);
  profiler_.BeginRange(Range::pack_conv, s_);
  profiler_.EndRange(Range::pack_conv, s_);
  profiler_.EndFrame(s_);
  profiler_.CaptureTelemetryBefore();
  profiler_.SetKernelLaunchCounts(14, 56);
  profiler_.SetWorkspaceBytes(1, 2);
  // Two events for the frame and two for pack_conv.
  EXPECT_EQ(fake::LiveEventCount(), 4u);
  profiler_.Reset();
  EXPECT_EQ(fake::LiveEventCount(), 2u) << "interval events go, the frame's stay";
  const std::string body = profiler_.ToJsonObjectBody();
  EXPECT_NE(body.find(R"("kernel_launches_per_tile":0,"kernel_launches_per_frame":0,"activation_workspace_bytes":0,)"
                      R"("owned_device_bytes":0,)"),
            std::string::npos)
      << body;
  profiler_.BeginFrame(s_);  // allowed again after Reset
  EXPECT_EQ(fake::LiveEventCount(), 2u);
}

TEST_F(Profiler, FailedEventRecordChangesNothing) {
  fake::FailCall("cudaEventRecord", cudaErrorInvalidResourceHandle);
  EXPECT_EQ(ErrorOf([&] { profiler_.BeginRange(Range::trunk, s_); }),
            std::string("NeuralCfaProfiler start record: ") + cudaGetErrorString(cudaErrorInvalidResourceHandle));
  // The start event had already been created when recording failed, so the profiler must release
  // it as well as throw.
  EXPECT_EQ(fake::LiveEventCount(), 0u);
  profiler_.BeginRange(Range::trunk, s_);  // the range did not stay open
  fake::FailCall("cudaEventCreateWithFlags", cudaErrorMemoryAllocation);
  EXPECT_EQ(ErrorOf([&] { profiler_.BeginTrunkLayer(0, s_); }),
            std::string("NeuralCfaProfiler event create: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
  // The failed layer start left the trunk range open, so it still closes normally.
  profiler_.EndRange(Range::trunk, s_);
}

TEST_F(Profiler, EventsGoWithTheProfiler) {
  {
    NeuralCfaProfiler profiler;
    profiler.BeginFrame(s_);
    profiler.BeginRange(Range::owned_roi_copy, s_);
    profiler.EndRange(Range::owned_roi_copy, s_);
    profiler.EndFrame(s_);
    EXPECT_EQ(fake::LiveEventCount(), 4u);
  }
  // The inner block ends the profiler's lifetime before this count, so its destructor must have
  // released all four events.
  EXPECT_EQ(fake::LiveEventCount(), 0u);
}

TEST(ProfilerScope, IsPerThreadAndNests) {
  NeuralCfaProfiler outer_profiler, inner_profiler;
  EXPECT_EQ(ActiveNeuralCfaProfiler(), nullptr);
  {
    NeuralCfaProfilerScope outer(&outer_profiler);
    EXPECT_EQ(ActiveNeuralCfaProfiler(), &outer_profiler);
    {
      NeuralCfaProfilerScope inner(&inner_profiler);
      EXPECT_EQ(ActiveNeuralCfaProfiler(), &inner_profiler);
      // Starts as non-null, so the nullptr seen after the join must have been written by the other
      // thread.
      NeuralCfaProfiler* seen_elsewhere = &inner_profiler;
      std::thread([&] { seen_elsewhere = ActiveNeuralCfaProfiler(); }).join();
      EXPECT_EQ(seen_elsewhere, nullptr);
      // A null scope masks the inner profiler. Scopes unwind in reverse order at the closing
      // brace, each putting back what it replaced, until outer_profiler is active again.
      NeuralCfaProfilerScope none(nullptr);
      EXPECT_EQ(ActiveNeuralCfaProfiler(), nullptr);
    }
    EXPECT_EQ(ActiveNeuralCfaProfiler(), &outer_profiler);
  }
  EXPECT_EQ(ActiveNeuralCfaProfiler(), nullptr);
}

}  // namespace
}  // namespace orvane
