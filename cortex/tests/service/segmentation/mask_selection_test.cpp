/*
 * Tests how decoder outputs become masks: select_masks checks the shapes, then gives either three
 * levels sorted by area or one mask, and make_mask_level clips one token's logits, counts its area
 * and copies its score. OutputsBuilder paints logits token by token and turns them into tensors,
 * so each test sets only the values that decide its case. Because unpainted logits are -1, the
 * number of positive logits painted for a token is its expected area.
 */
#include "service/segmentation/mask_selection.h"
#include "service/segmentation/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orvane::cortex::service::segmentation {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Decoder outputs painted by hand: every logit of every token starts at -1.
struct OutputsBuilder {
  // The four tokens lie one after another in a single run of logits. The scores all differ, so a
  // score taken from the wrong token shows up.
  OutputsBuilder() : logits(4 * kMaskInputValues, -1.0F), scores{0.1F, 0.2F, 0.3F, 0.4F} {}

  // The pointer goes into the builder's own vector, and t must be 0 to 3 because nothing checks
  // it.
  float* token(std::uint32_t t) { return logits.data() + t * kMaskInputValues; }

  // The first `count` logits of token t become `value`.
  OutputsBuilder& paint(std::uint32_t t, std::size_t count, float value, std::size_t from = 0) {
    // from + count must stay within kMaskInputValues; a longer run would spill into the next
    // token, or past the buffer for token 3.
    std::fill_n(token(t) + from, count, value);
    return *this;
  }

  OutputsBuilder& score(std::array<float, 4> values) {
    scores.assign(values.begin(), values.end());
    return *this;
  }

  // Works on copies, so a test can build, paint more and build again. Resizing makes the data fit
  // whatever shape is asked for: {1, 3, 256, 256} drops the last token. Thus the tensors
  // themselves are consistent, and a wrong shape is left for select_masks to refuse.
  DecoderOutputs build(std::vector<std::uint64_t> logit_shape = {1, 4, 256, 256},
                       std::vector<std::uint64_t> score_shape = {1, 4}) const {
    std::vector<float> l = logits;
    l.resize(element_count(logit_shape));
    std::vector<float> s = scores;
    s.resize(element_count(score_shape));
    return DecoderOutputs{std::move(Tensor::make(std::move(logit_shape), std::move(l)).value()),
                          std::move(Tensor::make(std::move(score_shape), std::move(s)).value())};
  }

  std::vector<float> logits;
  std::vector<float> scores;
};

TEST(SelectMasks, RefusesOutputsOfAnotherShape) {
  struct Case {
    std::vector<std::uint64_t> logits;
    std::vector<std::uint64_t> scores;
    const char* message;
  };
  // {4, 256, 256} and {1, 4, 128, 512} hold as many values as the right shape, so comparing
  // element counts would not be enough. In the last case both shapes are wrong, and the logits
  // must be the ones reported.
  const Case cases[] = {
      {{1, 3, 256, 256},
       {1, 4},
       "decoder mask logits has shape [1, 3, 256, 256], expected [1, 4, 256, 256]"},
      {{4, 256, 256},
       {1, 4},
       "decoder mask logits has shape [4, 256, 256], expected [1, 4, 256, 256]"},
      {{1, 4, 256, 256}, {4}, "decoder scores has shape [4], expected [1, 4]"},
      {{1, 4, 128, 512},
       {1, 3},
       "decoder mask logits has shape [1, 4, 128, 512], expected [1, 4, 256, 256]"},
  };
  for (const Case& c : cases) {
    // The shape check must come before the choice of mode, so both modes give the same message.
    for (const bool multimask : {true, false}) {
      auto selection = select_masks(OutputsBuilder().build(c.logits, c.scores), multimask);
      ASSERT_FALSE(selection.ok()) << c.message;
      EXPECT_EQ(selection.error().message, c.message);
    }
  }
}

TEST(SelectMasks, MultimaskGivesThreeLevelsByAscendingArea) {
  OutputsBuilder outputs;
  // Token 0 has the smallest area, 10, and would come first if it took part. The others sort to
  // 100, 200, 300, which is token order 2, 3, 1, so position and token number differ and cannot be
  // confused.
  outputs.paint(0, 10, 5.0F).paint(1, 300, 1.0F).paint(2, 100, 1.0F).paint(3, 200, 1.0F);
  outputs.score({0.99F, 0.5F, 0.7F, 0.9F});
  auto selection = select_masks(outputs.build(), true);
  ASSERT_TRUE(selection.ok()) << selection.error().message;
  ASSERT_EQ(selection->masks.size(), 3U);
  const std::uint32_t tokens[] = {2, 3, 1};
  const std::uint32_t areas[] = {100, 200, 300};
  const float scores[] = {0.7F, 0.9F, 0.5F};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(selection->masks[i].token, tokens[i]);
    EXPECT_EQ(selection->masks[i].area, areas[i]);
    EXPECT_EQ(selection->masks[i].score, scores[i]);
    EXPECT_EQ(selection->masks[i].logits.size(), kMaskInputValues);
  }
  // Token 3 scores highest among 1 to 3; token 0's 0.99 never counts.
  EXPECT_EQ(selection->selected_index, 1U);
}

TEST(SelectMasks, BestTokenTiesKeepTheLowerToken) {
  struct Case {
    std::array<float, 4> scores;
    std::uint32_t best;
  };
  const Case cases[] = {
      {{0.0F, 0.9F, 0.9F, 0.5F}, 1}, {{0.0F, 0.5F, 0.9F, 0.9F}, 2}, {{0.0F, 0.9F, 0.5F, 0.9F}, 1},
      {{0.0F, 0.2F, 0.1F, 0.3F}, 3}, {{0.0F, 0.5F, 0.5F, 0.5F}, 1},
  };
  for (const Case& c : cases) {
    OutputsBuilder outputs;
    outputs.score(c.scores);
    // Equal areas keep the token order, so the selected index is best - 1.
    auto multi = select_masks(outputs.build(), true);
    ASSERT_TRUE(multi.ok());
    // Nothing is painted yet, so all three areas are 0 and only a sort that keeps ties in order
    // leaves tokens 1, 2, 3 in place.
    EXPECT_EQ(multi->masks[0].token, 1U);
    EXPECT_EQ(multi->masks[2].token, 3U);
    EXPECT_EQ(multi->selected_index, c.best - 1) << c.best;
    // An unstable token 0 falls back to the same token.
    outputs.paint(0, 50, 1.0F).paint(0, 50, 0.0F, 50);
    auto single = select_masks(outputs.build(), false);
    ASSERT_TRUE(single.ok());
    ASSERT_EQ(single->masks.size(), 1U);
    EXPECT_EQ(single->masks[0].token, c.best);
    EXPECT_EQ(single->selected_index, 0U);
  }
}

// Stability is the count of logits above 0.05 divided by the count above -0.05, and token 0 is
// kept from 0.98 upwards. With no logit above -0.05 there is nothing to divide by, and token 0
// counts as stable.
TEST(SelectMasks, OneMaskIsToken0UnlessItIsUnstable) {
  struct Case {
    const char* name;
    std::size_t high;          // logits well above 0.05
    std::size_t at_high_edge;  // exactly 0.05: above -0.05 only
    std::size_t middle;        // 0: above -0.05 only
    std::size_t at_low_edge;   // exactly -0.05: counted nowhere
    std::uint32_t token;
  };
  // The edge rows change their result if a comparison lets equality in. Counting 0.05 as high
  // would turn 97 of 100 into 98 of 100 and keep token 0; counting -0.05 would turn 98 of 100 into
  // 98 of 105, about 0.93, and drop it.
  const Case cases[] = {
      {"all logits -1 (nothing above -0.05 counts as stable)", 0, 0, 0, 0, 0},
      {"98 of 100 (exactly the ratio)", 98, 0, 2, 0, 0},
      {"97 of 100", 97, 0, 3, 0, 2},
      {"0.05 itself is not above 0.05", 97, 1, 2, 0, 2},
      {"-0.05 itself is not above -0.05", 98, 0, 2, 5, 0},
      {"every logit high", kMaskInputValues, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    OutputsBuilder outputs;
    // Token 2 has the best score of tokens 1 to 3, so it is the expected fallback.
    outputs.score({0.1F, 0.2F, 0.8F, 0.3F});
    std::size_t at = 0;
    outputs.paint(0, c.high, 1.0F, at);
    // Each call first moves the start past the run painted before it, so the runs never overlap.
    // For 98, 0, 2, 5 they start at 0, 98, 98 and 100.
    outputs.paint(0, c.at_high_edge, 0.05F, at += c.high);
    outputs.paint(0, c.middle, 0.0F, at += c.at_high_edge);
    outputs.paint(0, c.at_low_edge, -0.05F, at += c.middle);
    auto selection = select_masks(outputs.build(), false);
    ASSERT_TRUE(selection.ok()) << c.name;
    ASSERT_EQ(selection->masks.size(), 1U) << c.name;
    EXPECT_EQ(selection->masks[0].token, c.token) << c.name;
    EXPECT_EQ(selection->masks[0].score, outputs.scores[c.token]) << c.name;
    EXPECT_EQ(selection->selected_index, 0U) << c.name;
  }
}

TEST(MakeMaskLevel, ClipsCountsAndKeepsNaN) {
  OutputsBuilder outputs;
  float* t2 = outputs.token(2);
  t2[0] = 100.0F;
  t2[1] = -100.0F;
  t2[2] = kNaN;
  t2[3] = 0.0F;
  t2[4] = 1e-30F;
  t2[5] = 32.0F;
  // The last logit of token 2 sits directly before token 3's first one, so together these two
  // values catch a range that is one too short or too long.
  t2[kMaskInputValues - 1] = std::numeric_limits<float>::infinity();
  outputs.token(3)[0] = 50.0F;  // the next token's logits stay out
  const DecoderOutputs built = outputs.build();
  const MaskLevel level = make_mask_level(built.mask_logits, built.iou_scores, 2);
  ASSERT_EQ(level.logits.size(), kMaskInputValues);
  EXPECT_EQ(level.logits[0], 32.0F);
  EXPECT_EQ(level.logits[1], -32.0F);
  EXPECT_TRUE(std::isnan(level.logits[2]));
  EXPECT_EQ(level.logits[3], 0.0F);
  EXPECT_EQ(level.logits[4], 1e-30F);
  EXPECT_EQ(level.logits[5], 32.0F);
  EXPECT_EQ(level.logits[6], -1.0F);
  EXPECT_EQ(level.logits[kMaskInputValues - 1], 32.0F);
  EXPECT_EQ(level.area, 4U) << "100, 1e-30, 32 and inf; not 0 or NaN";
  EXPECT_EQ(level.score, 0.3F);
  EXPECT_EQ(level.token, 2U);
}

// The clipping pass works on whole vector registers: each special value must come out bit for
// bit as the per-value rule says, wherever it sits in the grid (first, inside a vector, last).
TEST(MakeMaskLevel, ClipsSpecialValuesBitExactAtAnyPosition) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kDenormal = std::numeric_limits<float>::denorm_min();
  const float negative_nan = -kNaN;
  struct Case {
    float in;
    float out;
    bool counted;  // greater than 0, so part of the area
  };
  // The neighbours of 32 show that clipping starts exactly there: the next float above becomes 32,
  // the next below stays as it is. Negative zero and the sign of a NaN must survive, and the
  // smallest denormal must still count as positive, which it would not if it were flushed to zero.
  const Case cases[] = {
      {kNaN, kNaN, false},
      {negative_nan, negative_nan, false},
      {kInf, 32.0F, true},
      {-kInf, -32.0F, false},
      {std::numeric_limits<float>::max(), 32.0F, true},
      {std::numeric_limits<float>::lowest(), -32.0F, false},
      {std::nextafter(32.0F, 64.0F), 32.0F, true},
      {std::nextafter(32.0F, 0.0F), std::nextafter(32.0F, 0.0F), true},
      {std::nextafter(-32.0F, -64.0F), -32.0F, false},
      {-32.0F, -32.0F, false},
      {0.0F, 0.0F, false},
      {-0.0F, -0.0F, false},
      {kDenormal, kDenormal, true},
      {-kDenormal, -kDenormal, false},
  };
  // With eight floats to a register, these are the first, second and last lane of the first
  // register, the first and a middle lane of the second, a lane near the centre of the grid, and
  // the very last value.
  const std::size_t positions[] = {0, 1, 7, 8, 13, kMaskInputValues / 2 + 5, kMaskInputValues - 1};
  for (const Case& c : cases) {
    OutputsBuilder outputs;
    for (const std::size_t at : positions) outputs.token(1)[at] = c.in;
    const DecoderOutputs built = outputs.build();
    const MaskLevel level = make_mask_level(built.mask_logits, built.iou_scores, 1);
    const std::string value = std::to_string(c.in);
    for (const std::size_t at : positions) {
      // Bits are compared because a NaN never equals itself, while 0 and -0 compare equal although
      // their bits differ.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(level.logits[at]), std::bit_cast<std::uint32_t>(c.out))
          << value << " at " << at;
    }
    // The value sits at seven positions and all other logits are negative, so the area is either 7
    // or 0.
    EXPECT_EQ(level.area, c.counted ? std::size(positions) : 0U) << value;
    // Every other logit is the builder's -1.
    EXPECT_EQ(std::count(level.logits.begin(), level.logits.end(), -1.0F),
              static_cast<std::ptrdiff_t>(kMaskInputValues - std::size(positions)))
        << value;
  }
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
