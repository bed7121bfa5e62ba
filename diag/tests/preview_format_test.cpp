/*
 * Checks the arithmetic and the exact text of preview timing output by calling the formatting
 * functions directly, with no recorder or writer thread running. Small tables cover durations,
 * maxima, quantiles and unit conversion, on which the expected window figures build. The window
 * tests fill request records by hand, feed them to a PreviewWindowAccum through
 * AddPresentedIntervals, and compare what FormatPreviewWindow prints. AddPresentedIntervals also
 * picks the slowest record, whose breakdown ends the window line and is tested alone through
 * FormatPreviewSlowest. Outcome counters are set directly on the accumulator, so they need not
 * match the number of samples.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <limits>
#include <locale>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/diag/preview_format.h"

namespace orvane::diag {
namespace {

// Nanoseconds in a millisecond: records hold nanoseconds, while the tests think in milliseconds.
constexpr int64_t kMs = 1'000'000;

// A negative time counts as missing, not as a number: 5 and -1 give 0 rather than 6, and -5 and -7
// give 0 rather than 2. Reversed ends also give 0, so a duration never comes out negative.
TEST(PreviewDurations, DurationNs) {
  struct Case {
    int64_t later, earlier, expected;
  };
  const std::vector<Case> cases = {{5, 7, 0},   {0, 3, 0}, {5, -1, 0},
                                   {-5, -7, 0}, {7, 5, 2}, {7, 7, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(PreviewDurationNs(c.later, c.earlier), c.expected) << c.later << " " << c.earlier;
  }
}

// The running maximum begins at 0, so an empty list and a list of negatives both give 0; {-5, -2}
// does not give -2.
TEST(PreviewDurations, MaxStartsFromZero) {
  EXPECT_EQ(PreviewMaxNs({}), 0);
  EXPECT_EQ(PreviewMaxNs({-5, -2}), 0);
  EXPECT_EQ(PreviewMaxNs({3, 9, 4}), 9);
}

// The result is an element of the sorted values, without interpolation: the index is q * (n - 1),
// truncated and held within 0 to n - 1. For four values, 0.95 * 3 = 2.85 gives index 2, which is
// 30. For the 21 values, 0.95 * 20 must land on index 19, not 18, which gives 20. NaN gives the
// smallest value, and an empty list gives 0.
TEST(PreviewDurations, QuantileTakesTheTruncatedRank) {
  struct Case {
    std::vector<int64_t> values;
    double q;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {{40, 10, 30, 20}, 0.5, 20},   // index 1
      {{40, 10, 30, 20}, 0.95, 30},  // index 2
      {{40, 10, 30, 20}, 1.0, 40},
      {{40, 10, 30, 20}, 2.0, 40},   // capped at n - 1
      {{40, 10, 30, 20}, -0.5, 10},  // a negative rank saturates at 0
      {{40, 10, 30, 20}, std::numeric_limits<double>::quiet_NaN(), 10},
      {{40, 10, 30, 20}, std::numeric_limits<double>::infinity(), 40},
      {{40, 10, 30, 20}, -std::numeric_limits<double>::infinity(), 10},
      {{40, 10, 30, 20}, 1e300, 40},
      {{7}, 0.0, 7},
      {{7}, 0.95, 7},
      {{}, 0.5, 0},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 0.95, 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(PreviewQuantileNs(c.values, c.q), c.expected) << c.values.size() << " q=" << c.q;
  }
  // Ranking needs sorted order, but the caller's vector must keep its own; the returned quantile
  // is of no interest here.
  std::vector<int64_t> caller = {3, 1, 2};
  PreviewQuantileNs(caller, 0.5);
  EXPECT_EQ(caller, (std::vector<int64_t>{3, 1, 2}));
}

TEST(PreviewDurations, MillisecondsAndMegabytes) {
  struct MsCase {
    int64_t ns;
    const char* text;
  };
  // Two decimals, rounded to nearest: 16.666667 ms becomes 16.67 and 1.234567 ms becomes 1.23.
  // Negative input keeps its sign.
  const std::vector<MsCase> ms = {{16'666'667, "16.67"},
                                  {0, "0.00"},
                                  {1'234'567, "1.23"},
                                  {-1'500'000, "-1.50"},
                                  {123 * kMs, "123.00"}};
  for (const MsCase& c : ms) {
    EXPECT_EQ(FormatPreviewMilliseconds(c.ns), c.text) << c.ns;
  }
  struct MbCase {
    uint64_t bytes;
    const char* text;
  };
  // A megabyte is 2^20 bytes here: 1,572,864 / 1,048,576 = 1.50, and 5 * 2^30 bytes are 5120 of
  // them.
  const std::vector<MbCase> mb = {
      {1'572'864, "1.50"}, {0, "0.00"}, {10ull << 20, "10.00"}, {5ull << 30, "5120.00"}};
  for (const MbCase& c : mb) {
    EXPECT_EQ(FormatPreviewMegabytes(c.bytes), c.text) << c.bytes;
  }
}

// German number formatting uses a decimal comma, so a stream that picked up the global locale
// would print 1,50 and break the expected text.
TEST(PreviewFormatting, IgnoresTheGlobalLocaleForDecimals) {
  std::locale previous;
  try {
    // Constructing the named locale throws when it is not installed. That happens before the
    // global locale is replaced, so the skip path has nothing to restore.
    previous = std::locale::global(std::locale("de_DE.UTF-8"));
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no de_DE locale on this machine";
  }
  const std::string text = FormatPreviewMilliseconds(1'500'000);
  // The global locale is shared by the whole process, so it is put back before the check and later
  // tests do not inherit it.
  std::locale::global(previous);
  EXPECT_EQ(text, "1.50");
}

// The prefix is the local time to the millisecond, then the OS thread id in hex. The test
// runs with TZ=UTC, so the local time is the UTC time.
TEST(PreviewFormatting, LogPrefix) {
  // The clock is read on both sides of the call, so the printed time can be checked against a
  // range instead of an exact value.
  const auto before = std::chrono::system_clock::now();
  const std::string prefix = FormatPreviewLogPrefix();
  const auto after = std::chrono::system_clock::now();

  const std::regex shape(
      R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.(\d{3}) \[INFO\] \[tid=([0-9a-f]+)\] \[orvane\.frametimer\] $)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(prefix, match, shape)) << prefix;

  std::ostringstream tid;
  // The prefix is formatted on the calling thread, so its id must be that of this test's thread.
  tid << std::hex << ::syscall(SYS_gettid);
  EXPECT_EQ(match[3].str(), tid.str());

  std::tm parsed{};
  std::istringstream(match[1].str()) >> std::get_time(&parsed, "%Y-%m-%dT%H:%M:%S");
  const auto stamp = std::chrono::system_clock::from_time_t(::timegm(&parsed)) +
                     std::chrono::milliseconds(std::stoi(match[2].str()));
  // The printed time is cut to whole milliseconds, so the lower bound must be cut too: a call made
  // at 12.3456 s may print 12.345, which is earlier than the raw reading. The upper bound needs no
  // such care.
  EXPECT_GE(stamp, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(stamp, after);
}

// Cuts the prefix and the window length off a window line, which vary with time.
std::string WithoutPrefixAndLength(const std::string& line, int64_t* window_ms) {
  const auto start = line.find("[orvane.frametimer] window_ms=");
  EXPECT_NE(start, std::string::npos) << line;
  // EXPECT_NE does not end the function, so a line without the marker is returned whole and
  // window_ms keeps the caller's value.
  if (start == std::string::npos) {
    return line;
  }
  // The marker searched for above is 30 characters long, so this is the first digit of the window
  // length. Changing the marker means changing 30 here and in the substr below.
  std::size_t digits_end = start + 30;
  while (digits_end < line.size() && std::isdigit(static_cast<unsigned char>(line[digits_end]))) {
    ++digits_end;
  }
  *window_ms = std::stoll(line.substr(start + 30, digits_end - start - 30));
  return line.substr(digits_end);
}

// Import is set equal to presentation, and the input, wake, GUI and swap times stay unset. A test
// therefore gets only the optional intervals whose ends it fills in.
PreviewRequestRecord Presented(uint64_t id, int64_t submit_ms, int64_t presented_ms) {
  PreviewRequestRecord r;
  r.request_id = id;
  r.submit_ns = submit_ms * kMs;
  r.presented_ns = presented_ms * kMs;
  r.imported_ns = r.presented_ns;
  return r;
}

// Two records supply samples. With n = 2, both p50 and p95 truncate to index 0, the smaller
// sample, and only max shows the larger: end-to-end times of 20 and 30 ms print as 20, 20 and 30.
TEST(PreviewWindowLine, GoldenWithEveryOptionalKey) {
  PreviewWindowAccum window;

  PreviewRequestRecord first = Presented(1, 100, 120);
  first.input_driven = true;
  first.input_start_ns = 90 * kMs;
  first.qml_start_ns = 95 * kMs;
  first.imported_ns = 118 * kMs;
  first.swapped_ns = 125 * kMs;
  // Slot 0 feeds apply_ms and slot 6 feeds encode_ms. The second record leaves slot 6 at zero and
  // that zero is still a sample, so the encode p50 is 0.00 and not 3.00.
  first.cpu_stage_ns[0] = 2 * kMs;
  first.cpu_stage_ns[6] = 3 * kMs;
  first.cpu_stage_ns[8] = 1 * kMs;
  window.AddPresentedIntervals(first);

  PreviewRequestRecord second = Presented(2, 200, 230);
  second.label = "zoom";
  second.role = PreviewFrameRole::QualityBase;
  // Only this record has extra scheduling time. A zero is not sampled for this key, or else its
  // p50 would be 0.00 instead of 4.00.
  second.extra_sched_ns = 4 * kMs;
  second.present_wake_ns = 210 * kMs;
  second.gui_update_ns = 212 * kMs;
  second.imported_ns = 215 * kMs;
  second.cpu_stage_ns[0] = 5 * kMs;
  window.AddPresentedIntervals(second);

  window.AddPresentedIntervals(Presented(3, 300, 300));  // no duration: adds nothing

  window.presented = 3;
  window.dropped = 1;
  window.cancelled = 2;
  window.coalesced = 1;
  // Moving the start back gives the window a known minimum length; the checks at the end allow ten
  // seconds on top for a slow machine.
  window.window_start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);

  int64_t window_ms = 0;
  const std::string rest = WithoutPrefixAndLength(FormatPreviewWindow(window, 7), &window_ms);
  // Input time runs to presentation (120 - 90 = 30), while QML time runs to the swap (125 - 95 =
  // 30). The GUI gaps come from the second record alone (212 - 210 and 215 - 212), and import to
  // swap from the first (125 - 118 = 7).
  EXPECT_EQ(rest,
            " presented=3 dropped=1 cancelled=2 failed=0 coalesced=1 stale=0 lost=7"
            " e2e_ms p50=20.00 p95=20.00 max=30.00"
            " input_ms p50=30.00 p95=30.00 max=30.00"
            " qml_ms p50=30.00 p95=30.00 max=30.00"
            " apply_ms p50=2.00 encode_ms p50=0.00 wait_ms p50=0.00"
            " extra_sched_ms p50=4.00 max=4.00"
            " ready_to_gui_ms p50=2.00 gui_to_import_ms p50=3.00 import_to_swap_ms p50=7.00"
            " | slowest id=2 zoom QualityBase e2e_ms=30.00 extra_sched_ms=4.00"
            " ready_to_gui_ms=2.00 gui_to_import_ms=3.00 apply_ms=5.00 encode_ms=0.00"
            " wait_ms=0.00\n");
  EXPECT_GE(window_ms, 1500);
  EXPECT_LT(window_ms, 11500);
}

// Without samples, the end-to-end, input, apply, encode and wait keys still print as zeros, while
// the QML, extra scheduling and gap keys and the slowest part are left out.
TEST(PreviewWindowLine, GoldenWithoutPresentedRecords) {
  PreviewWindowAccum window;
  window.cancelled = 1;
  window.failed = 1;
  int64_t window_ms = -1;
  const std::string rest = WithoutPrefixAndLength(FormatPreviewWindow(window, 0), &window_ms);
  EXPECT_EQ(rest,
            " presented=0 dropped=0 cancelled=1 failed=1 coalesced=0 stale=0 lost=0"
            " e2e_ms p50=0.00 p95=0.00 max=0.00 input_ms p50=0.00 p95=0.00 max=0.00"
            " apply_ms p50=0.00 encode_ms p50=0.00 wait_ms p50=0.00\n");
  EXPECT_GE(window_ms, 0);
}

TEST(PreviewWindowLine, GoldenSlowestBreakdown) {
  PreviewRequestRecord r;
  r.request_id = 42;
  r.label = "drag";
  r.role = PreviewFrameRole::DetailPatch;
  r.submit_ns = 1000 * kMs;
  r.presented_ns = 1016 * kMs + 666'667;
  r.input_driven = true;
  r.input_start_ns = 990 * kMs;
  r.qml_start_ns = 995 * kMs;
  r.swapped_ns = 1020 * kMs;
  r.extra_sched_ns = 1'234'567;
  r.present_wake_ns = 1010 * kMs;
  r.gui_update_ns = 1012 * kMs;
  r.imported_ns = 1015 * kMs;
  r.scheduled_ns = 1001 * kMs;
  r.worker_start_ns = 1003 * kMs + 500'000;
  r.sink_submit_ns = 1004 * kMs;
  r.producer_ready_ns = 1009 * kMs;
  r.cpu_stage_ns[0] = 1'500'000;
  r.cpu_stage_ns[6] = 250'000;
  r.has_develop = true;
  r.develop.decode_res = PreviewDecodeRes::Half;
  r.develop.cfa_kind = PreviewCfaKind::XTrans;
  r.develop.demosaic_method = PreviewDemosaicMethod::NeuralEngine;
  r.develop.width = 6000;
  r.develop.height = 4000;
  r.render_width = 1920;
  r.render_height = 1080;

  PreviewPassRecord grade;
  grade.kind = PreviewPassKind::PrimaryColorGrade;
  grade.sub_label = "never printed";
  grade.cpu_ns = 2 * kMs;
  grade.gpu_ns = 1'250'000;
  grade.gpu_status = PreviewGpuTimeStatus::Valid;
  // The CPU time of a sub-stage is printed whatever its GPU status is; the 9 ms of GPU time must
  // stay out because its status is Invalid.
  grade.sub_stages.push_back({PreviewSubStageKind::LlfRemap, PreviewExecutionState::Normal, 500'000,
                              9 * kMs, PreviewGpuTimeStatus::Invalid});
  grade.sub_stages.push_back({PreviewSubStageKind::Mix, PreviewExecutionState::Normal, 100'000,
                              50'000, PreviewGpuTimeStatus::Valid});
  PreviewPassRecord lens;
  lens.label = "lens";
  // A kind outside the named values must print as Unknown.
  lens.kind = static_cast<PreviewPassKind>(11);
  lens.cpu_ns = 3 * kMs;
  lens.gpu_ns = 7 * kMs;  // no valid status: not printed
  r.passes = {grade, lens};

  r.has_resources = true;
  r.resources.texture_bytes = 1'572'864;
  r.resources.peak_bytes = 10ull << 20;
  r.resources.allocations = 17;
  r.resources.scene_work_allocations = 3;

  // Some derivations: sched_ms is 1003.5 - 1001 = 2.50, sink_ms is 1009 - 1004 = 5.00 and qml_ms
  // is 1020 - 995 = 25.00. The first pass has an empty label, which leaves two spaces after its
  // bar.
  EXPECT_EQ(FormatPreviewSlowest(r),
            "slowest id=42 drag DetailPatch e2e_ms=16.67 input_ms=26.67 qml_ms=25.00"
            " extra_sched_ms=1.23 ready_to_gui_ms=2.00 gui_to_import_ms=3.00"
            " import_to_swap_ms=5.00 sched_ms=2.50 sink_ms=5.00 apply_ms=1.50 encode_ms=0.25"
            " wait_ms=0.00 develop=HALF XTrans neural_engine 6000x4000 render=1920x1080"
            " |  PrimaryColorGrade=2.00 gpu_ms=1.25 llf_remap=0.50 mix=0.10 gpu_ms=0.05"
            " | lens Unknown=3.00"
            " | texture_mb=1.50 peak_mb=10.00 allocs=17 scene_work_mb=0.00 scene_work_allocs=3");
}

TEST(PreviewWindowLine, SlowestOmitsConditionalParts) {
  PreviewRequestRecord r = Presented(9, 10, 15);
  r.input_start_ns = 5 * kMs;  // not input driven: no input_ms
  r.render_width = 640;        // height 0: no render
  r.gui_update_ns = 12 * kMs;  // present_wake unset: no ready_to_gui
  EXPECT_EQ(FormatPreviewSlowest(r),
            "slowest id=9  InteractivePrimary e2e_ms=5.00 gui_to_import_ms=3.00 apply_ms=0.00"
            " encode_ms=0.00 wait_ms=0.00");
}

TEST(PreviewWindowLine, ControlCharactersInLabelsAreEscaped) {
  // A label with a line break must not end the window line early and start a forged one.
  PreviewRequestRecord r = Presented(9, 10, 15);
  r.label = "drag\n2026-01-01T00:00:00.000 [INFO] forged";
  PreviewPassRecord pass;
  // Tab and DEL become \x09 and \x7f, while the backslash passes through unchanged.
  pass.label = "a\tb\x7f\\c";
  pass.kind = static_cast<PreviewPassKind>(11);
  pass.cpu_ns = kMs;
  r.passes = {pass};
  const std::string line = FormatPreviewSlowest(r);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_NE(
      line.find("slowest id=9 drag\\x0a2026-01-01T00:00:00.000 [INFO] forged InteractivePrimary"),
      std::string::npos)
      << line;
  EXPECT_NE(line.find(" | a\\x09b\\x7f\\c Unknown=1.00"), std::string::npos) << line;
}

TEST(PreviewWindowSamples, PresentedIntervals) {
  PreviewWindowAccum window;

  // Presented at its submit time: not even its CPU slots count, and it cannot be slowest.
  PreviewRequestRecord instant = Presented(1, 50, 50);
  instant.cpu_stage_ns[0] = kMs;
  window.AddPresentedIntervals(instant);
  EXPECT_TRUE(window.apply_ns.empty());
  EXPECT_FALSE(window.slowest.has_value());

  // Input start after the presentation, and a swap before the QML start: zero samples kept.
  PreviewRequestRecord early = Presented(2, 100, 110);
  early.input_driven = true;
  early.input_start_ns = 111 * kMs;
  early.qml_start_ns = 112 * kMs;
  early.swapped_ns = 111 * kMs;
  window.AddPresentedIntervals(early);
  // For an input-driven record a reversed interval is kept as a zero sample, unlike the gaps
  // checked at the end of this test, which are dropped.
  EXPECT_EQ(window.input_ns, (std::vector<int64_t>{0}));
  EXPECT_EQ(window.qml_ns, (std::vector<int64_t>{0}));
  EXPECT_EQ(window.apply_ns, (std::vector<int64_t>{0}));
  EXPECT_EQ(window.import_to_swap_ns, (std::vector<int64_t>{1 * kMs}));

  // Equal end-to-end time: the earlier record stays the slowest.
  PreviewRequestRecord tie = Presented(3, 200, 210);
  window.AddPresentedIntervals(tie);
  ASSERT_TRUE(window.slowest.has_value());
  EXPECT_EQ(window.slowest->request_id, 2u);
  EXPECT_EQ(window.slowest_e2e_ns, 10 * kMs);
  EXPECT_EQ(window.e2e_ns, (std::vector<int64_t>{10 * kMs, 10 * kMs}));

  // Gaps in the wrong order or with an unset end add nothing.
  PreviewRequestRecord reversed = Presented(4, 300, 340);
  reversed.present_wake_ns = 320 * kMs;
  reversed.gui_update_ns = 310 * kMs;
  reversed.imported_ns = 330 * kMs;
  window.AddPresentedIntervals(reversed);
  EXPECT_TRUE(window.ready_to_gui_ns.empty());
  EXPECT_EQ(window.gui_to_import_ns, (std::vector<int64_t>{20 * kMs}));
  // 340 - 300 = 40 ms beats the 10 ms held so far, so a reversed gap does not keep a record from
  // becoming the slowest.
  EXPECT_EQ(window.slowest->request_id, 4u);
}

}  // namespace
}  // namespace orvane::diag
