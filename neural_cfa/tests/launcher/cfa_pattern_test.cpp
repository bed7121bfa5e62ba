// CFA layouts: the fixed record layout, cell indices, training layouts, the alignment search and
// the aligned geometry.

#include "orvane/neural_cfa_launcher/cfa_alignment.h"
#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace orvane {
namespace {

// Sets the RGB colours alone; kind and raw_color keep their defaults, so patterns from here can
// have raw colours that do not match.
RawCfaPattern BayerWith(std::array<int32_t, 4> rgb) {
  RawCfaPattern pattern;
  std::copy(rgb.begin(), rgb.end(), pattern.bayer.rgb_color);
  return pattern;
}

// An X-Trans pattern whose cell (r, c) is the training cell ((r + dr) mod 6, (c + dc) mod 6).
RawCfaPattern ShiftedXTrans(int dr, int dc) {
  const XTransPattern6x6 training = NeuralCfaTrainingXTransPattern();
  RawCfaPattern pattern;
  pattern.kind = RawCfaKind::XTrans;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c)
      pattern.xtrans.rgb_color[r * 6 + c] = training.rgb_color[(r + dr) % 6 * 6 + (c + dc) % 6];
  return pattern;
}

// The record is 81 words of 32 bits: the kind, four raw and four RGB Bayer colours, then 36 raw
// and 36 RGB X-Trans colours. The static_assert catches padding or a new field, and memcpy reads
// the bytes without aliasing trouble.
TEST(RawCfaPatternLayout, BytesOfTheDefaultRecord) {
  const RawCfaPattern pattern;
  int32_t words[81];
  static_assert(sizeof words == sizeof pattern);
  std::memcpy(words, &pattern, sizeof words);
  EXPECT_EQ(words[0], 0);  // Bayer
  // Raw colours come first and tell the two greens apart as 1 and 3; in the RGB colours both are
  // 1.
  const int32_t bayer[8] = {0, 1, 3, 2, 0, 1, 1, 2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(words[1 + i], bayer[i]) << i;
  for (int i = 9; i < 81; ++i) EXPECT_EQ(words[i], 0) << i;
}

// Coordinates may be negative, where the C++ remainder would be negative too (−1 % 6 is −1), so
// they are wrapped into 0 to period − 1 first. X-Trans cell (−1, 7) becomes row 5, column 1, index
// 5 × 6 + 1 = 31. An unknown kind falls back to the Bayer period of 2.
TEST(CfaCells, IndicesPeriodsAndColours) {
  EXPECT_EQ(WrapPatternCoord(-1, 6), 5);
  EXPECT_EQ(WrapPatternCoord(-6, 6), 0);
  EXPECT_EQ(WrapPatternCoord(13, 6), 1);
  EXPECT_EQ(BayerCellIndex(-1, -2), 2);
  EXPECT_EQ(BayerCellIndex(3, 5), 3);
  EXPECT_EQ(XTransCellIndex(-1, 7), 31);
  EXPECT_EQ(CfaPeriod(RawCfaKind::XTrans), 6);
  EXPECT_EQ(CfaPeriod(RawCfaKind::Bayer), 2);
  EXPECT_EQ(CfaPeriod(static_cast<RawCfaKind>(7)), 2);

  const RawCfaPattern bayer;  // R G / G B
  EXPECT_EQ(RgbColorAt(bayer, 0, 0), 0);
  EXPECT_EQ(RgbColorAt(bayer, 1, 1), 2);
  EXPECT_EQ(RgbColorAt(bayer, -1, -1), 2);
  EXPECT_EQ(RgbColorAt(bayer.bayer, 0, 1), 1);
  RawCfaPattern other = NeuralCfaTrainingPattern(RawCfaKind::XTrans);
  other.kind = static_cast<RawCfaKind>(5);  // any kind but XTrans reads the Bayer part
  EXPECT_EQ(RgbColorAt(other, 0, 0), RgbColorAt(other.bayer, 0, 0));
  const RawCfaPattern xtrans = NeuralCfaTrainingPattern(RawCfaKind::XTrans);
  EXPECT_EQ(RgbColorAt(xtrans, 1, 3), 2);
  EXPECT_EQ(RgbColorAt(xtrans, -2, -2), RgbColorAt(xtrans.xtrans, 4, 4));
}

// Training Bayer is G R over B G. Filling one kind leaves the other part at its default: zeros for
// X-Trans, R G over G B for Bayer.
TEST(TrainingLayouts, BayerAndXTrans) {
  const RawCfaPattern bayer = NeuralCfaTrainingPattern(RawCfaKind::Bayer);
  EXPECT_EQ(bayer.kind, RawCfaKind::Bayer);
  EXPECT_EQ(std::vector<int32_t>(bayer.bayer.raw_color, bayer.bayer.raw_color + 4), (std::vector<int32_t>{1, 0, 2, 3}));
  EXPECT_EQ(std::vector<int32_t>(bayer.bayer.rgb_color, bayer.bayer.rgb_color + 4), (std::vector<int32_t>{1, 0, 2, 1}));
  for (int i = 0; i < 36; ++i) EXPECT_EQ(bayer.xtrans.rgb_color[i], 0);

  const RawCfaPattern xtrans = NeuralCfaTrainingPattern(RawCfaKind::XTrans);
  EXPECT_EQ(xtrans.kind, RawCfaKind::XTrans);
  EXPECT_EQ(std::vector<int32_t>(xtrans.bayer.rgb_color, xtrans.bayer.rgb_color + 4),
            (std::vector<int32_t>{0, 1, 1, 2}));
  const char* rows[6] = {"GBGGRG", "RGRBGB", "GBGGRG", "GRGGBG", "BGBRGR", "GRGGBG"};
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      // The position of the letter in "RGB" is the colour code: R 0, G 1, B 2.
      const int want = std::string("RGB").find(rows[r][c]);
      EXPECT_EQ(xtrans.xtrans.rgb_color[r * 6 + c], want) << r << "," << c;
      EXPECT_EQ(xtrans.xtrans.raw_color[r * 6 + c], want) << r << "," << c;
    }
}

// The shifts dy and dx are compared only when aligns is true.
struct AlignCase {
  const char* name;
  RawCfaPattern pattern;
  bool aligns;
  int dy, dx;
};

// A shift (dy, dx) is how many rows and columns to drop so that the pattern starts on the training
// layout. R G over G B needs one column dropped to become G R over B G. The mirrored case has both
// greens in one column, which no shift can turn into a diagonal.
TEST(FindCfaAlignShift, Layouts) {
  const AlignCase cases[] = {
      {"training", BayerWith({1, 0, 2, 1}), true, 0, 0},
      {"rggb", BayerWith({0, 1, 1, 2}), true, 0, 1},
      {"bggr", BayerWith({2, 1, 1, 0}), true, 1, 0},
      {"gbrg", BayerWith({1, 2, 0, 1}), true, 1, 1},
      {"mirrored", BayerWith({0, 1, 2, 1}), false, 0, 0},
      {"all_green", BayerWith({1, 1, 1, 1}), false, 0, 0},
      {"xtrans_training", ShiftedXTrans(0, 0), true, 0, 0},
      // Matches at (1, 0) and at (4, 3): the first in row-major order wins.
      {"xtrans_shifted", ShiftedXTrans(2, 3), true, 1, 0},
      {"xtrans_one_column", ShiftedXTrans(0, 1), true, 0, 5},
  };
  for (const AlignCase& c : cases) {
    const std::optional<CfaAlignShift> shift = FindCfaAlignShift(c.pattern);
    // Has to stop the test on a mismatch in either direction, because the block below would
    // silently skip an expected shift that is missing.
    ASSERT_EQ(shift.has_value(), c.aligns) << c.name;
    if (shift) {
      EXPECT_EQ(shift->dy, c.dy) << c.name;
      EXPECT_EQ(shift->dx, c.dx) << c.name;
    }
  }
  // Exchanging two neighbouring cells keeps the colour counts but breaks the order, so the search
  // has to compare cells and not just totals.
  RawCfaPattern rotated = ShiftedXTrans(0, 0);
  std::swap(rotated.xtrans.rgb_color[0], rotated.xtrans.rgb_color[1]);
  EXPECT_FALSE(FindCfaAlignShift(rotated).has_value());
}

// Here min_edge is the smallest width and height accepted after cropping.
struct GeometryCase {
  const char* name;
  RawCfaPattern pattern;
  int width, height, min_edge;
  const char* error;  // null: succeeds with the fields below
  int dy, dx, out_width, out_height;
};

// The shift is subtracted first, then each side is rounded down to a whole number of periods, then
// compared with min_edge. For rggb_37 the width is 37 − 1 = 36 and the height 37 rounds to 36. At
// 36 the width falls to 35, then 34, below the minimum. For xtrans the width 27 rounds to 24 and
// the height is 26 − 1 = 25, then 24, while a width of 23 rounds to 18 and misses 20.
TEST(ComputeNeuralAlignedGeometry, SizesAndMessages) {
  const GeometryCase cases[] = {
      {"rggb_37", BayerWith({0, 1, 1, 2}), 37, 37, 36, nullptr, 0, 1, 36, 36},
      {"rggb_36", BayerWith({0, 1, 1, 2}), 36, 36, 36,
       "CFA is smaller than the Neural Engine minimum after phase-align", 0, 0, 0, 0},
      {"training_odd", BayerWith({1, 0, 2, 1}), 41, 39, 36, nullptr, 0, 0, 40, 38},
      // One column narrower than the shift plus one period.
      {"too_narrow", BayerWith({0, 1, 1, 2}), 2, 40, 0, "CFA is too small after phase-align crop", 0, 0, 0, 0},
      {"too_short", BayerWith({2, 1, 1, 0}), 40, 2, 0, "CFA is too small after phase-align crop", 0, 0, 0, 0},
      {"xtrans", ShiftedXTrans(2, 3), 27, 26, 20, nullptr, 1, 0, 24, 24},
      {"xtrans_small", ShiftedXTrans(2, 3), 23, 26, 20,
       "CFA is smaller than the Neural Engine minimum after phase-align", 0, 0, 0, 0},
      {"unalignable", BayerWith({0, 1, 2, 1}), 100, 100, 36,
       "CFA cannot be aligned to NeuralCfa training origin by a cyclic shift (rotated/reflected CFA is unsupported)", 0,
       0, 0, 0},
  };
  for (const GeometryCase& c : cases) {
    // The marker shows that success leaves the caller's string alone; the string is written on
    // failure only.
    std::string error = "untouched";
    const auto geometry = ComputeNeuralAlignedGeometry(c.pattern, c.width, c.height, c.min_edge, &error);
    if (c.error != nullptr) {
      EXPECT_FALSE(geometry.has_value()) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
      // A null error pointer is allowed and must give the same refusal without a message.
      EXPECT_FALSE(ComputeNeuralAlignedGeometry(c.pattern, c.width, c.height, c.min_edge, nullptr)) << c.name;
      continue;
    }
    ASSERT_TRUE(geometry.has_value()) << c.name << ": " << error;
    EXPECT_EQ(error, "untouched") << c.name;
    EXPECT_EQ(geometry->dy, c.dy) << c.name;
    EXPECT_EQ(geometry->dx, c.dx) << c.name;
    EXPECT_EQ(geometry->width, c.out_width) << c.name;
    EXPECT_EQ(geometry->height, c.out_height) << c.name;
    EXPECT_EQ(geometry->min_edge, c.min_edge) << c.name;
  }
}

}  // namespace
}  // namespace orvane
