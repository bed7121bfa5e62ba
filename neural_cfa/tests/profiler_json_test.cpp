// The profiler's JSON members: order, number formatting, derived ratios and decision gates.

#include "profiler_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::neural_cfa {
namespace {

// WriteJsonNumber appends to its string, so each call starts from an empty one to see a single
// number alone.
std::string Number(double value) {
  std::string out;
  WriteJsonNumber(out, value);
  return out;
}

// The results match printf's %g: trailing zeros are dropped, and exponent form is used from 1e6
// upward and below 1e-4. Thus 123456 stays plain while 1234567 is rounded to 1.23457e+06.
TEST(ProfilerJson, NumbersUseSixSignificantDigits) {
  EXPECT_EQ(Number(1.5), "1.5");
  EXPECT_EQ(Number(0.000123), "0.000123");
  EXPECT_EQ(Number(1234567.0), "1.23457e+06");
  EXPECT_EQ(Number(-1.0), "-1");
  EXPECT_EQ(Number(0.0), "0");
  EXPECT_EQ(Number(123456.0), "123456");
  EXPECT_EQ(Number(0.0001), "0.0001");
  EXPECT_EQ(Number(0.00001), "1e-05");
  EXPECT_EQ(Number(2.0 / 3.0), "0.666667");
  // JSON has no token for infinity or NaN, so both become null and the document still parses.
  EXPECT_EQ(Number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(Number(std::nan("")), "null");
}

TEST(ProfilerJson, StringsEscapeOnlyNewlineQuoteAndBackslash) {
  std::string out;
  WriteJsonEscaped(out, "a\"b\\c\nd\te/");
  EXPECT_EQ(out, "a\\\"b\\\\c\\nd\te/");
}

// Telemetry that was never captured: available is false, the numbers are -1 and pstate is empty.
// The same text is expected before and after the frame.
const char* const kUnknownTelemetry =
    R"({"available":false,"temperature_c":-1,"power_w":-1,"sm_clock_mhz":-1,"mem_clock_mhz":-1,"pstate":""})";

// With GPU and wall time both 0, every member that would divide by them is absent, not written as
// 0. The whole body is compared, so member order is fixed too.
TEST(ProfilerJson, EmptyFrameHasNoRatiosAndClosedGates) {
  const std::string expected =
      std::string(R"("tile_count":0,"kernel_launches_per_tile":0,"kernel_launches_per_frame":0,)"
                  R"("activation_workspace_bytes":0,"owned_device_bytes":0,"wall_ms":0,"batch_cuda_ms":0,)"
                  R"("sum_of_cuda_ranges_ms":0,"ranges_ms":{"phase_crop_linear":0,"reflect_pad_pack":0,)"
                  R"("pack_conv":0,"trunk":0,"residual_unpack_crop_concat":0,"post_output":0,)"
                  R"("nchw_hwc_unpack":0,"owned_roi_copy":0,"stream_wait":0},"trunk_layers_ms":[],)"
                  R"("pack_unpack_roi_ms":0,"trunk_plus_post_ms":0,"telemetry_before":)") +
      kUnknownTelemetry + R"(,"telemetry_after":)" + kUnknownTelemetry +
      R"(,"decision_gates":{"wall_exceeds_batch_cuda_by_ge_10pct":false,)"
      R"("pack_unpack_roi_exceeds_15pct_batch_cuda":false,"trunk_plus_post_ge_75pct_batch_cuda":false})";
  EXPECT_EQ(ProfilerJsonBody(ProfilerFigures{}), expected);
}

TEST(ProfilerJson, MeasuredFrameWritesEveryMember) {
  // Most figures are short binary fractions, so the sums and ratios print without rounding noise.
  ProfilerFigures f;
  f.tile_count = 4;
  f.kernel_launches_per_tile = 14;
  f.kernel_launches_per_frame = 56;
  f.activation_workspace_bytes = 69788416;
  f.owned_device_bytes = 123456789;
  f.wall_ms = 12.5;
  f.batch_cuda_ms = 10.0;
  // Listed in enum order, from phase_crop_linear to stream_wait.
  f.range_ms = {0.5, 1.0, 0.25, 6.0, 0.75, 1.25, 0.125, 0.0625, 2.5};
  f.trunk_layers_ms = {0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75};
  f.telemetry_before = {45, 30.12, 1800, 7000, "P2", true};
  // Covers three cases at once: power rounded to six digits, a clock left at -1 although telemetry
  // is available, and a pstate that needs escaping.
  f.telemetry_after = {50, 1234567.0, -1, 7001, "P\"0\n", true};

  // The range sum takes the first eight ranges, 9.9375, without the 2.5 of stream_wait. The wall
  // excess is a share of the wall: (12.5 - 10) / 12.5 = 20 %. The pack, unpack and ROI figure is
  // 0.25 + 0.75 + 0.125 + 0.0625 = 1.1875, which leaves out reflect_pad_pack. At 11.875 % and 72.5
  // % the last two gates stay closed.
  const std::string expected =
      R"("tile_count":4,"kernel_launches_per_tile":14,"kernel_launches_per_frame":56,)"
      R"("activation_workspace_bytes":69788416,"owned_device_bytes":123456789,"wall_ms":12.5,"batch_cuda_ms":10,)"
      R"("sum_of_cuda_ranges_ms":9.9375,"sum_ranges_over_batch_cuda":0.99375,"batch_cuda_over_wall":0.8,)"
      R"("wall_over_batch_cuda":1.25,"wall_minus_batch_cuda_pct":20,)"
      R"("ranges_ms":{"phase_crop_linear":0.5,"reflect_pad_pack":1,"pack_conv":0.25,"trunk":6,)"
      R"("residual_unpack_crop_concat":0.75,"post_output":1.25,"nchw_hwc_unpack":0.125,"owned_roi_copy":0.0625,)"
      R"("stream_wait":2.5},"ranges_pct_of_batch_cuda":{"phase_crop_linear":5,"reflect_pad_pack":10,)"
      R"("pack_conv":2.5,"trunk":60,"residual_unpack_crop_concat":7.5,"post_output":12.5,"nchw_hwc_unpack":1.25,)"
      R"("owned_roi_copy":0.625,"stream_wait":25},"trunk_layers_ms":[0.75,0.75,0.75,0.75,0.75,0.75,0.75,0.75],)"
      R"("pack_unpack_roi_ms":1.1875,"trunk_plus_post_ms":7.25,"pack_unpack_roi_pct_of_batch_cuda":11.875,)"
      R"("trunk_plus_post_pct_of_batch_cuda":72.5,)"
      R"("telemetry_before":{"available":true,"temperature_c":45,"power_w":30.12,"sm_clock_mhz":1800,)"
      R"("mem_clock_mhz":7000,"pstate":"P2"},)"
      R"("telemetry_after":{"available":true,"temperature_c":50,"power_w":1.23457e+06,"sm_clock_mhz":-1,)"
      R"("mem_clock_mhz":7001,"pstate":"P\"0\n"},)"
      R"("decision_gates":{"wall_exceeds_batch_cuda_by_ge_10pct":true,)"
      R"("pack_unpack_roi_exceeds_15pct_batch_cuda":false,"trunk_plus_post_ge_75pct_batch_cuda":false})";
  EXPECT_EQ(ProfilerJsonBody(f), expected);
}

// Two gates are met at their limit and one must be passed. Against 9 ms of GPU time, 6 + 0.75 is
// 75 %, and 15 % would be 1.35 ms, so 1.36 lies just above it. The wall gate sees (10 - 9) / 10.
TEST(ProfilerJson, GatesOpenAtTheirThresholds) {
  ProfilerFigures f;
  f.wall_ms = 10.0;
  f.batch_cuda_ms = 9.0;  // the wall exceeds the GPU time by exactly 10 %
  f.range_ms[static_cast<size_t>(NeuralCfaProfileRange::trunk)] = 6.0;
  f.range_ms[static_cast<size_t>(NeuralCfaProfileRange::post_output)] = 0.75;     // exactly 75 %
  f.range_ms[static_cast<size_t>(NeuralCfaProfileRange::owned_roi_copy)] = 1.36;  // above 15 %
  const std::string body = ProfilerJsonBody(f);
  EXPECT_NE(body.find(R"("decision_gates":{"wall_exceeds_batch_cuda_by_ge_10pct":true,)"
                      R"("pack_unpack_roi_exceeds_15pct_batch_cuda":true,"trunk_plus_post_ge_75pct_batch_cuda":true})"),
            std::string::npos)
      << body;
}

TEST(ProfilerJson, WallWithoutGpuTimeWritesOnlyTheWallRatios) {
  ProfilerFigures f;
  f.wall_ms = 2.0;
  const std::string body = ProfilerJsonBody(f);
  // 2e+09 is 2 ms divided by 1e-9, so a zero GPU time is replaced by a tiny divisor in this ratio
  // instead of giving infinity.
  EXPECT_NE(body.find(R"("batch_cuda_over_wall":0,"wall_over_batch_cuda":2e+09,"wall_minus_batch_cuda_pct":100,)"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("sum_ranges_over_batch_cuda"), std::string::npos);
  EXPECT_EQ(body.find("ranges_pct_of_batch_cuda"), std::string::npos);
  // The excess is written as 100 %, yet the gate stays closed, because it also needs a GPU time
  // above zero.
  EXPECT_NE(body.find(R"("wall_exceeds_batch_cuda_by_ge_10pct":false)"), std::string::npos);
}

TEST(ProfilerJson, RangeNamesAndUnknown) {
  EXPECT_STREQ(NeuralCfaProfileRangeName(NeuralCfaProfileRange::residual_unpack_crop_concat),
               "residual_unpack_crop_concat");
  // 9 lies one past the last named range. The lookup must return a fixed text for it and not index
  // beyond its names.
  EXPECT_STREQ(NeuralCfaProfileRangeName(static_cast<NeuralCfaProfileRange>(9)), "unknown");
}

}  // namespace
}  // namespace orvane::neural_cfa
