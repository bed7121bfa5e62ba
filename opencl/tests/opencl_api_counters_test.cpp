// The process-wide OpenCL API counters: switching, snapshots, deltas and both text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "orvane/opencl/opencl_api_counters.h"

namespace orvane {
namespace {

// Calls every Note function; the n-th one in field order (1-based) is called n times, and the
// byte counters get n * 1000 bytes, so each counter ends with a value of its own.
void NoteEachCounterByPosition() {
  // Slot position - 1 holds the function for that counter, in the order in which the text form
  // prints the fields. Slots 11 and 12 are null because the two byte functions take an argument
  // and do not fit this pointer type. A new counter needs a slot here, a higher loop bound and new
  // expected texts.
  void (*const single[])() = {NoteOpenClCreateBuffer,
                              NoteOpenClCreateBufferFinalOutput,
                              NoteOpenClCreateSubBuffer,
                              NoteOpenClCreateImage,
                              NoteOpenClCreateKernel,
                              NoteOpenClCreateEvent,
                              NoteOpenClReleaseMemObject,
                              NoteOpenClReleaseImage,
                              NoteOpenClReleaseKernel,
                              NoteOpenClReleaseEvent,
                              nullptr,
                              nullptr,
                              NoteOpenClProgramBuild,
                              NoteOpenClFinalWait,
                              NoteOpenClQueueFinish,
                              NoteOpenClFlush,
                              NoteOpenClEnqueueNdRange};
  // Distinct totals expose a function that feeds the wrong field: position 3 gives
  // create_sub_buffer=3, and position 11 gives 11 * 1000 = 11000 bytes.
  for (int position = 1; position <= 17; ++position) {
    for (int call = 0; call < position; ++call) {
      // Positions 11 and 12 must be caught before the table is indexed, or a null pointer would be
      // called.
      if (position == 11) {
        NoteOpenClH2DBytes(1000);
      } else if (position == 12) {
        NoteOpenClD2HBytes(1000);
      } else {
        single[position - 1]();
      }
    }
  }
}

// The text form shortens one name: release_mem here is release_mem_object in the JSON form.
const char* const kZeroText =
    "create_buffer=0 create_buffer_final_output=0 create_sub_buffer=0 create_image=0 "
    "create_kernel=0 create_event=0 release_mem=0 release_image=0 release_kernel=0 "
    "release_event=0 h2d_bytes=0 d2h_bytes=0 program_builds=0 final_waits=0 queue_finish=0 "
    "flush=0 enqueue_ndrange=0";

// The counters belong to the process, so values left by one test would show up in the next one
// without the reset in SetUp().
class OpenClApiCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableOpenClApiCounters(false);
    ResetOpenClApiCounters();
  }
  // Only the switch is put back here; the values stay until the next SetUp() clears them.
  void TearDown() override { EnableOpenClApiCounters(false); }
};

TEST_F(OpenClApiCountersTest, DisabledCountingChangesNothing) {
  EXPECT_FALSE(OpenClApiCountersEnabled());
  NoteEachCounterByPosition();
  EXPECT_EQ(FormatOpenClApiCounters(SnapshotOpenClApiCounters()), kZeroText);

  EnableOpenClApiCounters(true);
  // One call after switching on must give exactly 1, and create_buffer must still be 0: calls made
  // while counting was off are dropped, not held back for later.
  NoteOpenClFlush();
  const auto snapshot = SnapshotOpenClApiCounters();
  EXPECT_EQ(snapshot.flush, 1u);
  EXPECT_EQ(snapshot.create_buffer, 0u);
}

TEST_F(OpenClApiCountersTest, EachNoteFeedsItsOwnCounterInBothForms) {
  EnableOpenClApiCounters(true);
  NoteEachCounterByPosition();
  const auto counters = GetOpenClApiCounters();
  EXPECT_EQ(FormatOpenClApiCounters(counters),
            "create_buffer=1 create_buffer_final_output=2 create_sub_buffer=3 create_image=4 "
            "create_kernel=5 create_event=6 release_mem=7 release_image=8 release_kernel=9 "
            "release_event=10 h2d_bytes=11000 d2h_bytes=12000 program_builds=13 final_waits=14 "
            "queue_finish=15 flush=16 enqueue_ndrange=17");
  // The body comes without braces, so a caller has to add them or place the members inside a
  // larger object.
  EXPECT_EQ(OpenClApiCountersToJsonObjectBody(counters),
            "\"create_buffer\":1,\"create_buffer_final_output\":2,\"create_sub_buffer\":3,"
            "\"create_image\":4,\"create_kernel\":5,\"create_event\":6,\"release_mem_object\":7,"
            "\"release_image\":8,\"release_kernel\":9,\"release_event\":10,\"h2d_bytes\":11000,"
            "\"d2h_bytes\":12000,\"program_builds\":13,\"final_waits\":14,\"queue_finish\":15,"
            "\"flush\":16,\"enqueue_ndrange\":17");
}

TEST_F(OpenClApiCountersTest, ZeroRecordForms) {
  const OpenClApiCounters zero;
  EXPECT_EQ(FormatOpenClApiCounters(zero), kZeroText);
  const auto json = OpenClApiCountersToJsonObjectBody(zero);
  // 17 members need 16 separators, so this also rules out a trailing comma.
  EXPECT_EQ(std::count(json.begin(), json.end(), ','), 16);
  EXPECT_EQ(json.rfind("\"create_buffer\":0,", 0), 0u);
  EXPECT_NE(json.find("\"release_mem_object\":0"), std::string::npos);
  EXPECT_EQ(json.find(' '), std::string::npos);

  OpenClApiCounters large;
  // The largest 64-bit value, 2^64 - 1, would print as -1 if it were formatted as a signed number.
  large.enqueue_ndrange = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(FormatOpenClApiCounters(large).ends_with(" enqueue_ndrange=18446744073709551615"));
}

TEST_F(OpenClApiCountersTest, DeltaSubtractsAndWrapsAcrossAReset) {
  EnableOpenClApiCounters(true);
  NoteEachCounterByPosition();
  const auto before = SnapshotOpenClApiCounters();
  // Two equal snapshots differ by zero in each field, whatever the totals are.
  EXPECT_EQ(FormatOpenClApiCounters(DeltaOpenClApiCounters(before, before)), kZeroText);

  NoteOpenClEnqueueNdRange();
  NoteOpenClH2DBytes(64);
  // The totals are now 18 for enqueue_ndrange (17 + 1) and 11064 for h2d_bytes (11000 + 64); the
  // delta must show only the added part.
  const auto after = SnapshotOpenClApiCounters();
  const auto delta = DeltaOpenClApiCounters(before, after);
  EXPECT_EQ(delta.enqueue_ndrange, 1u);
  EXPECT_EQ(delta.h2d_bytes, 64u);
  EXPECT_EQ(delta.flush, 0u);

  ResetOpenClApiCounters();
  // The later snapshot is now the smaller one. Unsigned subtraction wraps modulo 2^64 instead of
  // failing, so a caller that resets between two snapshots gets huge values, not negative ones.
  const auto wrapped = DeltaOpenClApiCounters(after, SnapshotOpenClApiCounters());
  EXPECT_EQ(wrapped.create_buffer, std::numeric_limits<std::uint64_t>::max());  // 0 - 1
  // 18 is the 17 calls from the helper plus the single one above.
  EXPECT_EQ(wrapped.enqueue_ndrange, 0 - std::uint64_t{18});
  EXPECT_EQ(wrapped.d2h_bytes, 0 - std::uint64_t{12000});
}

TEST_F(OpenClApiCountersTest, ScopesSwitchCountingAndRestoreIt) {
  EnableOpenClApiCounters(true);
  {
    OpenClApiCounterScope off(false);
    EXPECT_FALSE(OpenClApiCountersEnabled());
    NoteOpenClCreateKernel();
    {
      // Leaving this scope must bring back the outer scope's false, not the true that was set
      // before both scopes.
      OpenClApiCounterScope on(true);
      NoteOpenClCreateKernel();
    }
    EXPECT_FALSE(OpenClApiCountersEnabled());
    NoteOpenClCreateKernel();
  }
  EXPECT_TRUE(OpenClApiCountersEnabled());
  NoteOpenClCreateKernel();
  // Of the four calls two count: the one inside the inner scope and the one after both scopes have
  // ended.
  EXPECT_EQ(SnapshotOpenClApiCounters().create_kernel, 2u);
}

TEST_F(OpenClApiCountersTest, ConcurrentNotesLoseNothing) {
  EnableOpenClApiCounters(true);
  constexpr int kThreads = 8;
  constexpr int kCalls = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kCalls; ++i) {
        NoteOpenClEnqueueNdRange();
        NoteOpenClD2HBytes(3);
      }
    });
  }
  for (auto& thread : threads) {
    // Joining before the snapshot makes sure that all calls are in the totals.
    thread.join();
  }
  const auto counters = SnapshotOpenClApiCounters();
  // Expected are 8 * 20000 = 160000 calls and three times as many bytes, 480000. An update that is
  // not atomic could lose some of them.
  EXPECT_EQ(counters.enqueue_ndrange, std::uint64_t{kThreads} * kCalls);
  EXPECT_EQ(counters.d2h_bytes, std::uint64_t{kThreads} * kCalls * 3);
}

}  // namespace
}  // namespace orvane
