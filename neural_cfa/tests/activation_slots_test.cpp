// The reservation is planned to the byte from the input size and the network's constants.

#include "orvane/neural_cfa/activation_slots.h"
#include "orvane/neural_cfa/network_specs.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using neuralcfa_slots::ComputePeakLiveSlots;
using neuralcfa_slots::PeakLiveSlots;
using neuralcfa_slots::TensorBytes;

// Packing by 2 turns 1086 into 543, eight trunk layers take 2 each and leave 527, unpacking gives
// 1054 and the last border of 2 leaves 1052. The total is two slots plus the output, 2 ×
// 28,097,536 + 13,331,200 = 69,526,272, and the reserve adds 262,144 bytes to it.
TEST(ActivationSlots, BayerExportTile) {
  const PeakLiveSlots p = ComputePeakLiveSlots(1086, 1086, 1, 4, 24, 12, 8, 2, true);
  EXPECT_EQ(p.packed_height, 543);
  EXPECT_EQ(p.packed_width, 543);
  EXPECT_EQ(p.trunk_height, 527);
  EXPECT_EQ(p.unpacked_height, 1054);
  EXPECT_EQ(p.natural_height, 1052);
  EXPECT_EQ(p.natural_width, 1052);
  EXPECT_EQ(p.slot_bytes, 28'097'536u);  // the first trunk layer, 24 × 541 × 541 floats
  // 12 × 527 × 527 floats, the same count as 3 × 1054 × 1054, are 13,330,992 bytes, rounded up to
  // a multiple of 256.
  EXPECT_EQ(p.output_bytes, 13'331'200u);
  EXPECT_EQ(p.post_bytes, 0u);
  EXPECT_EQ(p.total_bytes, 69'526'272u);
  EXPECT_EQ(p.reserve_bytes, 69'788'416u);
  EXPECT_TRUE(p.fused_post_output);
}

// Only four trunk layers here: 1048 packs to 524, the trunk leaves 516, unpacking gives 1032 and
// the last border leaves 1030. The slot is 32 × 522 × 522 floats and already a multiple of 256, so
// rounding adds nothing. Two slots, the output and 262,144 bytes make the reserve.
TEST(ActivationSlots, XTransExportTile) {
  const PeakLiveSlots p = ComputePeakLiveSlots(1048, 1048, 1, 12, 32, 12, 4, 2, true);
  EXPECT_EQ(p.packed_height, 524);
  EXPECT_EQ(p.trunk_height, 516);
  EXPECT_EQ(p.unpacked_height, 1032);
  EXPECT_EQ(p.natural_height, 1030);
  EXPECT_EQ(p.slot_bytes, 34'877'952u);
  EXPECT_EQ(p.output_bytes, 12'780'288u);
  EXPECT_EQ(p.reserve_bytes, 82'798'336u);
}

// Same geometry as the Bayer tile, so the slot and output sizes must not move. Without fusion one
// more buffer of 24 × 1052 × 1052 floats is live, and the total grows by exactly its 106,243,584
// bytes.
TEST(ActivationSlots, UnfusedPlanAddsThePostActivation) {
  const PeakLiveSlots p = ComputePeakLiveSlots(1086, 1086, 1, 4, 24, 12, 8, 2, false);
  EXPECT_EQ(p.slot_bytes, 28'097'536u);
  EXPECT_EQ(p.output_bytes, 13'331'200u);
  EXPECT_EQ(p.post_bytes, 106'243'584u);
  EXPECT_EQ(p.total_bytes, 175'769'856u);
  EXPECT_FALSE(p.fused_post_output);
}

// Holds just the arguments that the cases vary; the channel counts 4, 24 and 12 are fixed in the
// test body.
struct ZeroPlan {
  const char* name;
  int height, width, batch, depth, pack;
};

class ImpossibleGeometry : public ::testing::TestWithParam<ZeroPlan> {};

// Asks for fusion, yet expects fused_post_output to be false: an impossible plan returns the zero
// record as a whole and does not echo its arguments. Callers can therefore test reserve_bytes
// against 0.
TEST_P(ImpossibleGeometry, GivesTheAllZeroRecord) {
  const ZeroPlan& c = GetParam();
  const PeakLiveSlots p = ComputePeakLiveSlots(c.height, c.width, c.batch, 4, 24, 12, c.depth, c.pack, true);
  EXPECT_EQ(p.reserve_bytes, 0u);
  EXPECT_EQ(p.total_bytes, 0u);
  EXPECT_EQ(p.slot_bytes, 0u);
  EXPECT_EQ(p.packed_height, 0);
  EXPECT_FALSE(p.fused_post_output);
}

// Each case breaks one condition. Height 35 does not divide by the pack factor 2. Height 34 does,
// but packs to 17, keeps 1 after eight layers, unpacks to 2 and loses both rows to the last
// border. Height 36 is the first to survive: 18, 2, 4, 2.
INSTANTIATE_TEST_SUITE_P(Cases, ImpossibleGeometry,
                         ::testing::Values(ZeroPlan{"odd_height", 35, 36, 1, 8, 2},
                                           ZeroPlan{"batch_0", 36, 36, 0, 8, 2}, ZeroPlan{"pack_0", 36, 36, 1, 8, 0},
                                           ZeroPlan{"depth_0", 36, 36, 1, 0, 2},
                                           ZeroPlan{"trunk_eats_all", 34, 36, 1, 8, 2},
                                           ZeroPlan{"negative", -36, 36, 1, 8, 2}),
                         [](const auto& info) { return info.param.name; });

// Four-byte floats rounded up to 256: 8 × 8 is exactly 256 bytes and stays, while 8 × 9 is 288 and
// becomes 512. A zero or negative dimension gives 0, not a minimum block.
TEST(ActivationSlots, TensorBytesRoundsTo256) {
  EXPECT_EQ(TensorBytes(1, 1, 1, 1), 256u);
  EXPECT_EQ(TensorBytes(1, 0, 5, 5), 0u);
  EXPECT_EQ(TensorBytes(1, 1, 8, 8), 256u);
  EXPECT_EQ(TensorBytes(1, 1, 8, 9), 512u);
  EXPECT_EQ(TensorBytes(-1, 1, 1, 1), 0u);
}

struct Estimate {
  const char* name;
  bool bayer;
  int height, width, batch;
  size_t bytes;
};

class WorkspaceEstimate : public ::testing::TestWithParam<Estimate> {};

TEST_P(WorkspaceEstimate, MatchesTheGoldenValue) {
  const Estimate& e = GetParam();
  const size_t bytes = e.bayer ? NeuralCfaBayerSpec::EstimateWorkspaceBytes(e.height, e.width, e.batch)
                               : NeuralCfaXTransSpec::EstimateWorkspaceBytes(e.height, e.width, e.batch);
  EXPECT_EQ(bytes, e.bytes);
}

// The estimates equal the fused plan's reserve. For the 36 × 36 Bayer input that is two slots of
// 24 × 16 × 16 floats (24,576 bytes each), an output of 192 bytes rounded to 256, and 262,144 on
// top: 311,552. Inputs that leave no output, odd sizes and batch 0 estimate to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceEstimate,
    ::testing::Values(Estimate{"bayer_tile", true, 1086, 1086, 1, 69'788'416},
                      Estimate{"xtrans_tile", false, 1048, 1048, 1, 82'798'336},
                      Estimate{"bayer_smallest", true, 36, 36, 1, 311'552},
                      Estimate{"xtrans_smallest", false, 20, 20, 1, 278'784}, Estimate{"bayer_34", true, 34, 34, 1, 0},
                      Estimate{"bayer_odd", true, 37, 36, 1, 0}, Estimate{"bayer_batch_0", true, 36, 36, 0, 0},
                      Estimate{"xtrans_18", false, 18, 20, 1, 0}, Estimate{"xtrans_odd", false, 20, 21, 1, 0}),
    [](const auto& info) { return info.param.name; });

struct OutputSize {
  const char* name;
  bool bayer;
  int height, width;
  int out;
};

class NetworkOutputHeight : public ::testing::TestWithParam<OutputSize> {};

// Two borders are possible. An export input loses 62 rows for Bayer (1086 to 1024) and 24 for
// X-Trans; others lose just the natural 34 (189 to 155) or 18 (151 to 133). The width matters to
// the height: 190 × 191 is no Bayer export input, so it gives 156 and not 128. A width of −1 takes
// the export border.
TEST_P(NetworkOutputHeight, FollowsTheBorderRule) {
  const OutputSize& c = GetParam();
  EXPECT_EQ(c.bayer ? NeuralCfaBayerSpec::OutputHeight(c.height, c.width)
                    : NeuralCfaXTransSpec::OutputHeight(c.height, c.width),
            c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkOutputHeight,
                         ::testing::Values(OutputSize{"bayer_tile", true, 1086, 1086, 1024},
                                           OutputSize{"bayer_below_export", true, 189, 500, 155},
                                           OutputSize{"bayer_odd_width", true, 190, 191, 156},
                                           OutputSize{"bayer_width_unknown", true, 200, -1, 138},
                                           OutputSize{"bayer_smallest", true, 36, 36, 2},
                                           OutputSize{"xtrans_tile", false, 1048, 1048, 1024},
                                           OutputSize{"xtrans_below_export", false, 151, 400, 133},
                                           OutputSize{"xtrans_odd_export", false, 153, 153, 129},
                                           OutputSize{"xtrans_smallest", false, 20, 20, 2}),
                         [](const auto& info) { return info.param.name; });

// OutputWidth takes the width first and the height second, the reverse of OutputHeight: (500, 189)
// is 500 wide and gives 500 − 34 = 466.
TEST(NetworkOutputWidth, UsesThePairAndTheNaturalBorder) {
  EXPECT_EQ(NeuralCfaBayerSpec::NaturalOutputHeight(1086), 1052);
  EXPECT_EQ(NeuralCfaBayerSpec::NaturalOutputWidth(1086), 1052);
  EXPECT_EQ(NeuralCfaBayerSpec::OutputWidth(1086, 1086), 1024);
  EXPECT_EQ(NeuralCfaBayerSpec::OutputWidth(500, 189), 466);
  EXPECT_EQ(NeuralCfaBayerSpec::OutputWidth(200, -1), 138);
  EXPECT_TRUE(NeuralCfaBayerSpec::IsProductExportInput(190, 190));
  EXPECT_FALSE(NeuralCfaBayerSpec::IsProductExportInput(190, 191));
  EXPECT_EQ(NeuralCfaXTransSpec::NaturalOutputHeight(1048), 1030);
  EXPECT_EQ(NeuralCfaXTransSpec::OutputWidth(1048, 1048), 1024);
  EXPECT_EQ(NeuralCfaXTransSpec::OutputWidth(400, 151), 382);
  // X-Trans accepts an odd side where Bayer refuses one, so 151 fails for its size and not for
  // being odd.
  EXPECT_TRUE(NeuralCfaXTransSpec::IsProductExportInput(153, 152));
  EXPECT_FALSE(NeuralCfaXTransSpec::IsProductExportInput(151, 400));
}

}  // namespace
}  // namespace orvane
