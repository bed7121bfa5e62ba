/*
 * Checks how raw model alphas become task outcomes, and the rules that decide whether a task
 * request is valid. Subject and Background outcomes are both built from one S3odResult, Background
 * through the complement of its alpha. Sky goes in two steps: make_sky_result decides whether sky
 * was found, and sky_outcome turns that stored decision into a TaskOutcome. The threshold of 0.5
 * from the alpha grid helpers underlies all of these areas and shares. An outcome that finds
 * nothing carries a message and no alpha, but keeps its score or presence.
 */
#include "service/segmentation/task_masks.h"
#include "service/segmentation/alpha_grid.h"
#include "service/segmentation/sky_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace orvane::cortex::service::segmentation {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Task numbers start at 1, so the text for a number sits at number - 1. The values 0 and 6 lie
// just outside the valid range on either side.
TEST(TaskMask, NumbersAndTexts) {
  const char* texts[] = {"Subject", "Background", "Sky", "People", "Person"};
  for (std::int64_t number = 1; number <= 5; ++number) {
    auto task = task_mask_from_number(number);
    ASSERT_TRUE(task.ok()) << number;
    EXPECT_EQ(task_mask_text(*task), texts[number - 1]);
  }
  for (const std::int64_t number : {0, 6, 9, -1}) {
    auto task = task_mask_from_number(number);
    ASSERT_FALSE(task.ok()) << number;
    EXPECT_EQ(task.error().message,
              "segmentation task " + std::to_string(number) + " is not a task mask");
  }
}

TEST(CheckTaskRequest, ThePersonIndexBelongsToThePersonTaskAlone) {
  struct Case {
    TaskMask task;
    std::optional<std::uint32_t> index;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {TaskMask::Person, std::nullopt, "the Person task needs a person index"},
      {TaskMask::Person, 0U, ""},
      {TaskMask::Person, 4000000000U, ""},
      {TaskMask::Subject, std::nullopt, ""},
      {TaskMask::Subject, 0U, "a person index is only valid for the Person task, not for Subject"},
      {TaskMask::Background, 1U,
       "a person index is only valid for the Person task, not for Background"},
      {TaskMask::Sky, 2U, "a person index is only valid for the Person task, not for Sky"},
      {TaskMask::People, 0U, "a person index is only valid for the Person task, not for People"},
  };
  for (const Case& c : cases) {
    // The check returns a message only on refusal, so value_or("") makes an accepted request
    // compare equal to the empty text.
    EXPECT_EQ(check_task_request(c.task, c.index).value_or(""), c.message) << c.message;
  }
}

// The boundary 0.5 is inside, the next float below it is not, and NaN is outside because a
// comparison with NaN is false.
TEST(AlphaGrid, InsideFromHalfUpAndNeverNaN) {
  const std::vector<float> alpha{0.5F, std::nextafter(0.5F, 0.0F), kNaN, kInf, -kInf, 1.0F, 0.0F};
  EXPECT_TRUE(is_inside(0.5F));
  EXPECT_FALSE(is_inside(std::nextafter(0.5F, 0.0F)));
  EXPECT_FALSE(is_inside(kNaN));
  EXPECT_EQ(inside_count(alpha), 3U) << "0.5, inf and 1";
  EXPECT_EQ(inside_count(std::vector<float>{}), 0U);
  const std::vector<float> background = complement(alpha);
  EXPECT_EQ(background[0], 0.5F);
  EXPECT_TRUE(std::isnan(background[2]));
  EXPECT_EQ(background[3], -kInf);
  EXPECT_EQ(background[6], 1.0F);
  // The complement 1 - a keeps 0.5 at 0.5, so such a cell is inside both masks. It leaves NaN as
  // NaN and turns -inf into +inf, which is why the two counts, 3 and 4, add up to all seven values
  // even though one of them is NaN.
  EXPECT_EQ(inside_count(background), 4U) << "0.5, about 0.5, +inf and 1";
}

S3odResult subject(std::vector<float> alpha, std::uint64_t width, std::uint64_t height,
                   float score) {
  return S3odResult{std::move(alpha), width, height, score};
}

TEST(SubjectOutcome, SubjectAndItsComplement) {
  // Of the six values, 0.5, 0.9 and 0.7 are inside, giving area 3. The NaN cell stays in the alpha
  // but is not counted.
  const S3odResult result = subject({0.5F, 0.2F, kNaN, 0.9F, 0.0F, 0.7F}, 3, 2, 0.8125F);
  const TaskOutcome subject_mask = subject_outcome(TaskMask::Subject, result, true);
  ASSERT_TRUE(subject_mask.alpha.has_value());
  EXPECT_EQ(subject_mask.alpha->size(), 6U);
  EXPECT_EQ((*subject_mask.alpha)[3], 0.9F);
  EXPECT_EQ(subject_mask.mask_area, 3U);
  EXPECT_EQ(subject_mask.mask_box, kWholeImage);
  EXPECT_EQ(subject_mask.mask_width, 3U);
  EXPECT_EQ(subject_mask.mask_height, 2U);
  EXPECT_EQ(subject_mask.subject_score, 0.8125F);
  EXPECT_TRUE(subject_mask.model_ran);
  EXPECT_EQ(subject_mask.message, "");
  EXPECT_EQ(subject_mask.presence, 0.0F);
  EXPECT_TRUE(subject_mask.people.empty());

  // The complements are 0.5, 0.8, NaN, 0.1, 1 and 0.3. The last argument is passed through as
  // model_ran.
  const TaskOutcome background = subject_outcome(TaskMask::Background, result, false);
  ASSERT_TRUE(background.alpha.has_value());
  EXPECT_EQ((*background.alpha)[0], 0.5F) << "0.5 is inside both masks";
  EXPECT_EQ((*background.alpha)[1], 1.0F - 0.2F);
  EXPECT_TRUE(std::isnan((*background.alpha)[2]));
  EXPECT_EQ(background.mask_area, 3U) << "0.5, 0.8 and 1";
  EXPECT_EQ(background.mask_width, 3U);
  EXPECT_FALSE(background.model_ran);
}

TEST(SubjectOutcome, NothingFound) {
  struct Case {
    TaskMask task;
    std::vector<float> alpha;
    const char* message;
  };
  // For Background the missing subject is reported first: the complement of the first grid would
  // have three cells inside (0.51, 1 and 2), yet the outcome is still "No subject found". Only
  // when a subject exists and its complement has no cell inside, as with 0.49, 0.1, 0 and -1, is
  // the background reported missing.
  const Case cases[] = {
      {TaskMask::Subject,
       {0.49F, kNaN, 0.0F, -1.0F},
       "No subject found: no Subject alpha value reaches 0.5 (S3OD score 0.123)."},
      {TaskMask::Background,
       {0.49F, kNaN, 0.0F, -1.0F},
       "No subject found: no Subject alpha value reaches 0.5 (S3OD score 0.123)."},
      {TaskMask::Background,
       {0.51F, 0.9F, 1.0F, 2.0F},
       "No background found: the subject covers the whole image (S3OD score 0.123)."},
  };
  for (const Case& c : cases) {
    const TaskOutcome outcome = subject_outcome(c.task, subject(c.alpha, 2, 2, 0.1234F), true);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_FALSE(outcome.alpha.has_value());
    EXPECT_EQ(outcome.mask_area, 0U);
    EXPECT_EQ(outcome.mask_width, 0U);
    EXPECT_EQ(outcome.mask_box, NormalisedBox{});
    // The message rounds the score to three decimals, 0.123, while the field keeps the full
    // 0.1234.
    EXPECT_EQ(outcome.subject_score, 0.1234F);
    EXPECT_TRUE(outcome.model_ran);
  }
  // The same grid is a found Subject.
  EXPECT_TRUE(
      subject_outcome(TaskMask::Subject, subject({0.51F, 0.9F, 1.0F, 2.0F}, 2, 2, 0.5F), false)
          .alpha.has_value());
}

// Builds a 1024 x 1024 grid whose first `inside` cells sit exactly on the 0.5 boundary and whose
// other cells are below it. The last cell is NaN, which adds nothing to the count but still
// belongs to the total that the share is taken of.
Tensor sky_alpha(std::size_t inside) {
  std::vector<float> grid(1024 * 1024, 0.1F);
  std::fill_n(grid.begin(), inside, 0.5F);
  grid[grid.size() - 1] = kNaN;
  return std::move(Tensor::make({1, 1, 1024, 1024}, std::move(grid)).value());
}

TEST(SkyResult, FoundFromFiveHundredthsOfAPercent) {
  // The threshold 0.0005 of 1048576 cells is 524.288, so 525 cells are the smallest count that is
  // found and 524 the largest that is not.
  const SkyResult found = make_sky_result(sky_alpha(525));
  EXPECT_EQ(found.message, "");
  ASSERT_TRUE(found.alpha.has_value());
  EXPECT_EQ(found.alpha->size(), 1024U * 1024U);
  EXPECT_EQ(found.presence, 525.0F / 1048576.0F);
  EXPECT_EQ(found.presence_threshold, 0.0005F);

  const SkyResult missing = make_sky_result(sky_alpha(524));
  // 524 cells are 0.04997 %, which prints as 0.050 %, so the message can show two equal numbers
  // although the comparison uses the unrounded share.
  EXPECT_EQ(missing.message,
            "No sky found: the sky alpha reaches 0.5 on 0.050 % of the image, less than 0.050 %.");
  EXPECT_FALSE(missing.alpha.has_value());
  EXPECT_EQ(missing.presence, 524.0F / 1048576.0F);
  EXPECT_EQ(missing.presence_threshold, 0.0005F);

  const SkyResult none = make_sky_result(sky_alpha(0));
  EXPECT_EQ(none.message,
            "No sky found: the sky alpha reaches 0.5 on 0.000 % of the image, less than 0.050 %.");
  EXPECT_EQ(none.presence, 0.0F);

  // A share equal to the threshold is found: one value of 2000.
  std::vector<float> small(2000, 0.0F);
  small[1999] = 1.0F;
  // 1 / 2000 in float equals 0.0005F exactly, so this case tells >= from >.
  const SkyResult at_threshold =
      make_sky_result(std::move(Tensor::make({1, 1, 1, 2000}, std::move(small)).value()));
  EXPECT_EQ(at_threshold.presence, 0.0005F);
  EXPECT_TRUE(at_threshold.alpha.has_value());
  EXPECT_EQ(at_threshold.message, "");

  // A grid without cells must give presence 0 and not the NaN of a 0 / 0 division.
  const SkyResult empty = make_sky_result(Tensor::zeros({1, 1, 0, 0}));
  EXPECT_EQ(empty.presence, 0.0F);
  EXPECT_FALSE(empty.alpha.has_value());
}

TEST(SkyOutcome, CarriesPresenceFoundOrNot) {
  // 600 cells are above the 525 needed, and they become both the mask area and, divided by the
  // grid size, the presence.
  const TaskOutcome found = sky_outcome(make_sky_result(sky_alpha(600)), true);
  ASSERT_TRUE(found.alpha.has_value());
  EXPECT_EQ(found.mask_area, 600U);
  EXPECT_EQ(found.mask_width, 1024U);
  EXPECT_EQ(found.mask_height, 1024U);
  EXPECT_EQ(found.mask_box, kWholeImage);
  EXPECT_EQ(found.presence, 600.0F / 1048576.0F);
  EXPECT_EQ(found.presence_threshold, 0.0005F);
  EXPECT_EQ(found.subject_score, 0.0F);
  EXPECT_TRUE(found.model_ran);

  const SkyResult stored = make_sky_result(sky_alpha(1));
  const TaskOutcome missing = sky_outcome(stored, false);
  // A missing sky keeps the message, presence and threshold of the stored result, while area and
  // size fall back to 0.
  EXPECT_EQ(missing.message, stored.message);
  EXPECT_FALSE(missing.alpha.has_value());
  EXPECT_EQ(missing.mask_area, 0U);
  EXPECT_EQ(missing.mask_width, 0U);
  EXPECT_EQ(missing.presence, 1.0F / 1048576.0F);
  EXPECT_EQ(missing.presence_threshold, 0.0005F);
  EXPECT_FALSE(missing.model_ran);
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
