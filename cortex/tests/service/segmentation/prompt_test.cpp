/*
 * Follows a segmentation prompt from wire points to decoder tensors. convert_prompt_points reads
 * labels, validate_prompt returns the first problem or nothing, prompt_to_model_frame scales
 * normalised coordinates to the 1024 pixel frame, and build_decoder_inputs packs the result into
 * four tensors. Range checks belong to validation alone: conversion lets out-of-range values
 * through. The decimal text helpers are covered too, since validation messages print coordinates
 * in their format.
 */
#include "service/segmentation/prompt.h"
#include "service/segmentation/decimal_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orvane::cortex::service::segmentation {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(DecimalText, ShortestDigitsWithoutExponent) {
  struct Case {
    float value;
    const char* plain;
    const char* with_fraction;
  };
  // The digits are the fewest that identify the float, padded with zeros instead of an exponent:
  // 1e20F is really 100000002004087734272 but prints as 1 and twenty zeros. The second form adds
  // ".0" to whole numbers only, and leaves NaN and the infinities alone. The sign of negative zero
  // is kept.
  const Case cases[] = {
      {1.0F, "1", "1.0"},
      {0.0F, "0", "0.0"},
      {-0.0F, "-0", "-0.0"},
      {0.25F, "0.25", "0.25"},
      {0.1F, "0.1", "0.1"},
      {1.5F, "1.5", "1.5"},
      {-0.5F, "-0.5", "-0.5"},
      {123.5F, "123.5", "123.5"},
      {1e20F, "100000000000000000000", "100000000000000000000.0"},
      {1e-10F, "0.0000000001", "0.0000000001"},
      {kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal_text(c.value), c.plain) << c.plain;
    EXPECT_EQ(decimal_text_with_fraction(c.value), c.with_fraction) << c.with_fraction;
  }
}

// Stands in for the protocol's SegmentationPoint, whose label is an open enum.
struct WirePoint {
  float x_;
  float y_;
  int label_;
  // The conversion is generic over the point type and needs only these three accessors, which is
  // why a local struct can be passed to it.
  float x() const { return x_; }
  float y() const { return y_; }
  int label() const { return label_; }
};

TEST(ConvertPromptPoints, KeepsOrderAndCoordinates) {
  const std::vector<WirePoint> wire{{0.25F, 0.5F, 1}, {1.5F, kNaN, 0}, {0.0F, 1.0F, 1}};
  auto points = convert_prompt_points(wire);
  ASSERT_TRUE(points.ok()) << points.error().message;
  ASSERT_EQ(points->size(), 3U);
  EXPECT_EQ((*points)[0], (PromptPoint{0.25F, 0.5F, true}));
  // Conversion only reads the label; the range check comes with the prompt.
  EXPECT_EQ((*points)[1].x, 1.5F);
  EXPECT_TRUE(std::isnan((*points)[1].y));
  EXPECT_FALSE((*points)[1].add);
  EXPECT_EQ((*points)[2], (PromptPoint{0.0F, 1.0F, true}));
}

TEST(ConvertPromptPoints, TheFirstUnknownLabelEndsTheConversion) {
  struct Case {
    std::vector<WirePoint> wire;
    const char* message;
  };
  // Only 0 and 1 are known labels, and the index in the message counts from 0. In the second case
  // both labels are unknown and the first is named. The result is an error, not a shortened list.
  const Case cases[] = {
      {{{0.1F, 0.1F, 1}, {0.2F, 0.2F, 0}, {0.3F, 0.3F, 2}}, "point 2 has the unknown label 2"},
      {{{0.1F, 0.1F, -1}, {0.2F, 0.2F, 7}}, "point 0 has the unknown label -1"},
      {{{0.1F, 0.1F, 1}, {0.2F, 0.2F, 2147483647}}, "point 1 has the unknown label 2147483647"},
  };
  for (const Case& c : cases) {
    auto points = convert_prompt_points(c.wire);
    ASSERT_FALSE(points.ok()) << c.message;
    EXPECT_EQ(points.error().message, c.message);
  }
}

std::vector<PromptPoint> points(std::size_t count) {
  // Identical points are enough here, as the cases that use this depend on how many there are, not
  // on where they lie.
  return std::vector<PromptPoint>(count, PromptPoint{0.5F, 0.5F, true});
}

// One valid prompt (a point, a box and a mask input) that each case breaks in one place.
SegmentationPrompt valid_prompt() {
  SegmentationPrompt prompt;
  prompt.points = points(1);
  prompt.box = PromptBox{0.1F, 0.2F, 0.6F, 0.7F};
  // The mask input must have exactly this many values, 65536 for 256 x 256, or be empty when there
  // is none.
  prompt.mask_input.assign(kMaskInputValues, -1.0F);
  return prompt;
}

SegmentationPrompt with(const std::function<void(SegmentationPrompt&)>& change) {
  // Each case starts from a fresh copy, so a change made for one cannot reach another, and the
  // problem reported is the one that case introduced.
  SegmentationPrompt prompt = valid_prompt();
  change(prompt);
  return prompt;
}

struct PromptCase {
  const char* name;
  SegmentationPrompt prompt;
  std::string message;  // empty: the prompt is valid
};

TEST(ValidatePrompt, ReportsTheFirstProblem) {
  const PromptCase cases[] = {
      {"valid", valid_prompt(), ""},
      {"nothing, even with a mask input", with([](auto& p) {
         // The valid mask input stays in the prompt: it cannot take the place of a point or a box.
         p.points.clear();
         p.box.reset();
       }),
       "the prompt has no point and no box"},
      {"63 points and a box", with([](auto& p) { p.points = points(63); }),
       "the prompt has 65 decoder points (a box counts 2); the limit is 64"},
      {"65 points", with([](auto& p) {
         // The limit counts decoder points, and a box uses two for its corners. So 65 points alone
         // and 63 points with a box give the same total and the same message.
         p.points = points(65);
         p.box.reset();
       }),
       "the prompt has 65 decoder points (a box counts 2); the limit is 64"},
      {"64 points", with([](auto& p) {
         // Exactly 64 is allowed, reached here by points alone and in the next case by 62 points
         // plus 2 for the box.
         p.points = points(64);
         p.box.reset();
       }),
       ""},
      {"62 points and a box", with([](auto& p) { p.points = points(62); }), ""},
      {"box alone", with([](auto& p) { p.points.clear(); }), ""},
      {"point on the corner", with([](auto& p) {
         // Both ends of the range belong to it, so a point on the image border is valid.
         p.points[0] = {1.0F, 0.0F, false};
       }),
       ""},
      {"x above 1", with([](auto& p) {
         p.points[0] = {1.5F, 0.25F, true};
       }),
       "point 0 (1.5, 0.25) is outside the normalized range [0, 1]"},
      {"y below 0 on the second point", with([](auto& p) {
         p.points.push_back({0.5F, -0.125F, true});
       }),
       "point 1 (0.5, -0.125) is outside the normalized range [0, 1]"},
      {"NaN", with([](auto& p) {
         // Every comparison with NaN is false, so a check written as "below 0 or above 1" would
         // let it pass. The check has to ask whether the value is inside.
         p.points[0] = {kNaN, 1.0F, true};
       }),
       "point 0 (NaN, 1) is outside the normalized range [0, 1]"},
      {"infinite", with([](auto& p) {
         p.points[0] = {0.0F, -kInf, true};
       }),
       "point 0 (0, -inf) is outside the normalized range [0, 1]"},
      {"no exponent in the message", with([](auto& p) {
         // Only x is out of range; 1e-10 is a valid y. Both are printed in full, and points use
         // the plain form without ".0", unlike boxes.
         p.points[0] = {1e20F, 1e-10F, true};
       }),
       "point 0 (100000000000000000000, 0.0000000001) is outside the normalized range [0, 1]"},
      {"point checked before the box", with([](auto& p) {
         p.points[0] = {2.0F, 0.0F, true};
         // This box has zero width and would be refused by itself, but points are checked first
         // and so the point is reported.
         p.box = PromptBox{0.5F, 0.1F, 0.5F, 0.9F};
       }),
       "point 0 (2, 0) is outside the normalized range [0, 1]"},
      {"box corner outside", with([](auto& p) {
         // Here x runs from 1.0 down to 0.2, which is allowed; the 1.5 in y is what makes the box
         // invalid. Box messages use the form with a fraction, hence "1.0".
         p.box = PromptBox{1.0F, 0.0F, 0.2F, 1.5F};
       }),
       "box [1.0, 0.0, 0.2, 1.5] is outside the normalized range [0, 1]"},
      {"box NaN", with([](auto& p) {
         p.box = PromptBox{0.5F, 0.1F, kNaN, 0.9F};
       }),
       "box [0.5, 0.1, NaN, 0.9] is outside the normalized range [0, 1]"},
      {"box zero width", with([](auto& p) {
         p.box = PromptBox{0.5F, 0.1F, 0.5F, 0.9F};
       }),
       "box [0.5, 0.1, 0.5, 0.9] has zero width or zero height"},
      {"box zero height", with([](auto& p) {
         // Height is zero although both corners lie in range. A box needs an extent in both
         // directions.
         p.box = PromptBox{0.0F, 1.0F, 1.0F, 1.0F};
       }),
       "box [0.0, 1.0, 1.0, 1.0] has zero width or zero height"},
      {"box corners swapped", with([](auto& p) {
         // Any two opposite corners will do, because prompt_to_model_frame sorts them later. A
         // check for x0 < x1 here would reject valid input.
         p.box = PromptBox{0.8F, 0.9F, 0.2F, 0.1F};
       }),
       ""},
      {"box checked before the mask input", with([](auto& p) {
         // Both the box and the mask input are wrong, and the box is reported because it is
         // checked first.
         p.box = PromptBox{0.5F, 0.1F, 0.5F, 0.9F};
         p.mask_input.resize(3);
       }),
       "box [0.5, 0.1, 0.5, 0.9] has zero width or zero height"},
      {"no mask input", with([](auto& p) { p.mask_input.clear(); }), ""},
      {"mask input one short", with([](auto& p) { p.mask_input.pop_back(); }),
       "mask input has 65535 values, expected 65536"},
      {"mask input one long", with([](auto& p) { p.mask_input.push_back(0.0F); }),
       "mask input has 65537 values, expected 65536"},
      {"mask input NaN", with([](auto& p) { p.mask_input[65535] = kNaN; }),
       "mask input contains a value that is not finite"},
      {"mask input infinite", with([](auto& p) { p.mask_input[0] = -kInf; }),
       "mask input contains a value that is not finite"},
  };
  for (const PromptCase& c : cases) {
    // No value means a valid prompt, which the table writes as an empty message.
    const auto problem = validate_prompt(c.prompt);
    EXPECT_EQ(problem.value_or(""), c.message) << c.name;
  }
}

TEST(PromptToModelFrame, BoxCornersFirstThenThePoints) {
  SegmentationPrompt prompt;
  prompt.box = PromptBox{0.8F, 0.9F, 0.2F, 0.1F};
  prompt.points = {{0.25F, 0.5F, false}, {1.0F, 0.0F, true}};
  const ModelFramePrompt frame = prompt_to_model_frame(prompt);
  // The box is given from its lower right corner to its upper left, and comes out with the smaller
  // coordinates first. Multiplying by 1024, a power of two, loses no precision, so exact
  // comparison works.
  const std::vector<float> coords{0.2F * 1024.0F, 0.1F * 1024.0F, 0.8F * 1024.0F, 0.9F * 1024.0F,
                                  256.0F,         512.0F,         1024.0F,        0.0F};
  EXPECT_EQ(frame.coords, coords);
  // Labels run parallel to the coordinate pairs: 2 for the box's upper left corner, 3 for its
  // lower right, 1 for a point that adds and 0 for one that removes. A mismatch in order would
  // turn a corner into a click.
  EXPECT_EQ(frame.labels, (std::vector<float>{2.0F, 3.0F, 0.0F, 1.0F}));
  EXPECT_NEAR(frame.coords[0], 204.8F, 1e-4F);
  EXPECT_NEAR(frame.coords[3], 921.6F, 1e-4F);
}

TEST(PromptToModelFrame, PointsAloneKeepTheirOrder) {
  SegmentationPrompt prompt;
  prompt.points = {{0.5F, 0.125F, true}, {0.75F, 1.0F, false}};
  const ModelFramePrompt frame = prompt_to_model_frame(prompt);
  // Without a box there are just the two points, with no padding entry added. The order matters
  // because each label belongs to the pair at the same index.
  EXPECT_EQ(frame.coords, (std::vector<float>{512.0F, 128.0F, 768.0F, 1024.0F}));
  EXPECT_EQ(frame.labels, (std::vector<float>{1.0F, 0.0F}));
}

TEST(WantsMultimask, OnlyOnePointWithoutABox) {
  struct Case {
    const char* name;
    SegmentationPrompt prompt;
    bool multimask;
  };
  // The fields are set in the order points, mask input, box. A mask input does not change the
  // answer; only the number of points and the presence of a box do.
  const Case cases[] = {
      {"one point", SegmentationPrompt{points(1), {}, std::nullopt}, true},
      {"one point and a mask input",
       SegmentationPrompt{points(1), std::vector<float>(kMaskInputValues), std::nullopt}, true},
      {"one point and a box", SegmentationPrompt{points(1), {}, PromptBox{0, 0, 1, 1}}, false},
      {"box alone", SegmentationPrompt{{}, {}, PromptBox{0, 0, 1, 1}}, false},
      {"two points", SegmentationPrompt{points(2), {}, std::nullopt}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(wants_multimask(c.prompt), c.multimask) << c.name;
}

TEST(BuildDecoderInputs, FourTensorsInTheDecodersShapes) {
  SegmentationPrompt prompt;
  prompt.points = {{0.5F, 0.25F, true}};
  prompt.box = PromptBox{0.0F, 0.0F, 0.5F, 1.0F};
  auto inputs = build_decoder_inputs(prompt);
  ASSERT_TRUE(inputs.ok()) << inputs.error().message;
  // The box's two corners and the one point make three decoder points, each with x and y, in a
  // batch of one.
  EXPECT_EQ(inputs->point_coords.shape(), (std::vector<std::uint64_t>{1, 3, 2}));
  EXPECT_EQ(inputs->point_coords.data(),
            (std::vector<float>{0.0F, 0.0F, 512.0F, 1024.0F, 512.0F, 256.0F}));
  EXPECT_EQ(inputs->point_labels.shape(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(inputs->point_labels.data(), (std::vector<float>{2.0F, 3.0F, 1.0F}));
  EXPECT_EQ(inputs->mask_input.shape(), (std::vector<std::uint64_t>{1, 1, 256, 256}));
  // The decoder takes a mask tensor in any case, so zeros fill it when the prompt has none, and
  // the flag 0 below marks it as absent.
  EXPECT_EQ(inputs->mask_input.data(), std::vector<float>(kMaskInputValues, 0.0F));
  EXPECT_EQ(inputs->has_mask_input.shape(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(inputs->has_mask_input.data(), (std::vector<float>{0.0F}));
}

TEST(BuildDecoderInputs, CarriesTheMaskInput) {
  SegmentationPrompt prompt;
  prompt.points = {{0.5F, 0.5F, false}};
  prompt.mask_input.assign(kMaskInputValues, -2.0F);
  // The index is 4464, row 17 and column 112 of the 256 x 256 mask. A single differing value
  // reveals any shift or reordering on the way to the tensor.
  prompt.mask_input[70000 % kMaskInputValues] = 7.0F;
  // Copied first, because the prompt is moved into the call below and its values must not be read
  // afterwards.
  const std::vector<float> expected = prompt.mask_input;
  auto inputs = build_decoder_inputs(std::move(prompt));
  ASSERT_TRUE(inputs.ok()) << inputs.error().message;
  EXPECT_EQ(inputs->point_labels.data(), (std::vector<float>{0.0F}));
  EXPECT_EQ(inputs->mask_input.data(), expected);
  EXPECT_EQ(inputs->has_mask_input.data(), (std::vector<float>{1.0F}));
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
