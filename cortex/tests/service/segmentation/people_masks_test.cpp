/*
 * Checks how detected people and subject masks are combined into task outcomes. Boxes on the 64 x
 * 64 detection grid are measured against an alpha grid of any size by subject_fraction_in_box, and
 * person_records turns each detection into a normalised box with that share. The three outcome
 * functions build on this: one for no people, one for the whole image's subject, and one for a
 * single person's crop. Alpha grids and people are built by hand here, so no model or image is
 * needed.
 */
#include "service/segmentation/people_masks.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::cortex::service::segmentation {
namespace {

// A Subject grid of width x height values, 1 inside the given columns and rows, else 0.
S3odResult subject_grid(std::uint64_t width, std::uint64_t height, PixelRect inside,
                        float score = 0.75F) {
  // Alpha is stored row by row, so the cell at x, y is y * width + x. The rectangle's ends are
  // exclusive, and {0, 0, 0, 0} therefore gives a grid with nothing inside.
  S3odResult result{std::vector<float>(width * height, 0.0F), width, height, score};
  for (std::uint64_t y = inside.y0; y < inside.y1; ++y) {
    for (std::uint64_t x = inside.x0; x < inside.x1; ++x) result.alpha[y * width + x] = 1.0F;
  }
  return result;
}

// Leaves the crop pixels unset; the records and outcomes under test are computed from the box, the
// score and the crop rectangle.
PersonEntry person(GridBox box, float score, PixelRect crop_rect = {}) {
  PersonEntry entry;
  entry.box = box;
  entry.score = score;
  entry.crop_rect = crop_rect;
  return entry;
}

TEST(SubjectFractionInBox, SharesOfTheCoveredCells) {
  // 8 x 4 grid; columns 0 to 3 of every row are inside.
  const S3odResult half = subject_grid(8, 4, {0, 0, 4, 4});
  struct Case {
    const char* name;
    GridBox box;
    float fraction;
  };
  // Box edges are scaled from 64 to the grid, starts rounded down and ends rounded up after a
  // small slack, so float noise does not pull in an extra column. A start at 7.9996 covers columns
  // 1 to 4, of which three are inside: 0.75. A start at 7.99 scales to 0.99875, outside the slack,
  // and covers columns 0 to 4: 4 of 5. At least one cell is kept, which avoids a division by zero.
  const Case cases[] = {
      {"left half", {0, 0, 32, 64}, 1.0F},
      {"whole grid", {0, 0, 64, 64}, 0.5F},
      {"right half", {32, 0, 64, 64}, 0.0F},
      // 32.0004 / 64 x 8 is 4.00005: the slack keeps the end at column 4.
      {"end within the slack", {0, 0, 32.0004F, 64}, 1.0F},
      // 7.9996 / 64 x 8 is 0.99995: the slack moves the start to column 1.
      {"start within the slack", {7.9996F, 0, 40, 64}, 0.75F},
      {"start past the slack", {7.99F, 0, 40, 64}, 0.8F},
      {"empty box keeps one column", {16, 0, 16, 64}, 1.0F},
      {"beyond the grid keeps the last column", {70, 0, 80, 64}, 0.0F},
      {"before the grid keeps the first column", {-20, -10, -5, 64}, 1.0F},
      {"corners swapped keep one cell", {32, 64, 0, 0}, 0.0F},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subject_fraction_in_box(half, c.box), c.fraction) << c.name;
  }
}

TEST(PersonRecords, BoxesClippedToTheGridAndTheSubjectShare) {
  // 20 x 1 grid: columns 0 to 2 inside, so the first half of the image is 3 of 10 inside.
  const S3odResult result = subject_grid(20, 1, {0, 0, 3, 1});
  PeopleDetection people;
  // This box leaves the grid on both sides and is clipped to 0 to 1 in x. Only the record is
  // clipped; the detection is passed on as it was.
  people.persons.push_back(person({-5.0F, 10.0F, 70.0F, 64.0F}, 0.9F));
  people.persons.push_back(person({0.0F, 0.0F, 64.0F, 64.0F}, 0.6F));  // 3 of 20: 0.15
  people.persons.push_back(person({0.0F, 0.0F, 32.0F, 64.0F}, 0.5F));  // 3 of 10
  // 3.2 / 64 x 20 is column 1, so columns 1 to 19 are covered and two of them are inside. The
  // share of about 0.105 lies below the 0.15 needed to count as in the subject.
  people.persons.push_back(person({3.2F, 0.0F, 64.0F, 64.0F}, 0.4F));  // 2 of 19

  const std::vector<PersonRecord> records = person_records(people, &result);
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[0].box, (NormalisedBox{0.0F, 10.0F / 64.0F, 1.0F, 1.0F}));
  EXPECT_EQ(records[0].score, 0.9F);
  EXPECT_EQ(records[1].subject_fraction, 0.15F);
  EXPECT_TRUE(records[1].in_subject) << "exactly the share";
  EXPECT_EQ(records[2].subject_fraction, 0.3F);
  EXPECT_TRUE(records[2].in_subject);
  EXPECT_EQ(records[3].subject_fraction, static_cast<float>(2.0 / 19.0));
  EXPECT_FALSE(records[3].in_subject);

  // Without a subject result the shares are 0 and nobody counts as inside, but boxes are still
  // filled in.
  for (const PersonRecord& record : person_records(people, nullptr)) {
    EXPECT_EQ(record.subject_fraction, 0.0F);
    EXPECT_FALSE(record.in_subject);
  }
  EXPECT_EQ(person_records(people, nullptr)[0].box, records[0].box);
}

PeopleDetection two_people() {
  PeopleDetection people;
  people.presence = 0.875F;
  people.presence_threshold = 0.25F;
  people.persons.push_back(person({0, 0, 32, 64}, 0.9F, {0, 0, 100, 300}));
  // The crop rectangle is not derived from the grid box: on a 500 x 300 image it normalises to
  // 0.3, 0.2, 0.8, 0.8, while the box gives 0.5, 0.25, 1.0, 0.75. A mask box check can thus tell
  // which of the two was used.
  people.persons.push_back(person({32, 16, 64, 48}, 0.7F, {150, 60, 400, 240}));
  return people;
}

TEST(PeopleOutcome, WithoutPeopleOnlyTheStoredMessage) {
  PeopleDetection people;
  people.message = "No people found: person presence 0.100 is below 0.250.";
  people.presence = 0.1F;
  people.presence_threshold = 0.25F;
  // Message, presence and threshold are carried over from the detection. The rest stays at its
  // empty state, including model_ran, as no subject model is involved.
  const TaskOutcome outcome = people_absent_outcome(people);
  EXPECT_EQ(outcome.message, people.message);
  EXPECT_EQ(outcome.presence, 0.1F);
  EXPECT_EQ(outcome.presence_threshold, 0.25F);
  EXPECT_FALSE(outcome.alpha.has_value());
  EXPECT_TRUE(outcome.people.empty());
  EXPECT_EQ(outcome.subject_score, 0.0F);
  EXPECT_FALSE(outcome.model_ran);
}

TEST(PeopleOutcome, TheSubjectAlphaEvenWithNothingInside) {
  const PeopleDetection people = two_people();
  // An all-zero alpha is still handed out for the whole image, with area 0 and the box covering
  // the image. The outcome for a single person differs: there an empty alpha is dropped and a
  // message is set.
  const S3odResult empty = subject_grid(8, 4, {0, 0, 0, 0}, 0.125F);
  const TaskOutcome outcome = people_outcome(people, empty, true);
  ASSERT_TRUE(outcome.alpha.has_value());
  EXPECT_EQ(*outcome.alpha, empty.alpha);
  EXPECT_EQ(outcome.mask_area, 0U);
  EXPECT_EQ(outcome.mask_box, kWholeImage);
  EXPECT_EQ(outcome.mask_width, 8U);
  EXPECT_EQ(outcome.mask_height, 4U);
  EXPECT_EQ(outcome.subject_score, 0.125F);
  EXPECT_EQ(outcome.presence, 0.875F);
  EXPECT_EQ(outcome.presence_threshold, 0.25F);
  EXPECT_EQ(outcome.message, "");
  EXPECT_TRUE(outcome.model_ran);
  ASSERT_EQ(outcome.people.size(), 2U);
  EXPECT_EQ(outcome.people[1].box, (NormalisedBox{0.5F, 0.25F, 1.0F, 0.75F}));

  // Four columns by four rows are inside, so the area is 16. The first person covers just those
  // columns and the second columns 4 to 7, hence shares of 1 and 0.
  const TaskOutcome left = people_outcome(people, subject_grid(8, 4, {0, 0, 4, 4}), false);
  EXPECT_EQ(left.mask_area, 16U);
  EXPECT_EQ(left.people[0].subject_fraction, 1.0F);
  EXPECT_TRUE(left.people[0].in_subject);
  EXPECT_EQ(left.people[1].subject_fraction, 0.0F);
  EXPECT_FALSE(left.model_ran);
}

TEST(CheckPersonIndex, NamesTheListSize) {
  struct Case {
    std::uint32_t index;
    std::size_t persons;
    std::size_t slots;
    const char* message;
  };
  // The index must lie below both the number of people and the number of slots. The last case has
  // two people but one slot, so index 1 is refused, and the message still names the people. The
  // largest 32-bit index must be printed as an unsigned number.
  const Case cases[] = {
      {0, 2, 2, ""},
      {1, 2, 2, ""},
      {2, 2, 2, "person index 2 is outside the People list of 2 people"},
      {0, 0, 0, "person index 0 is outside the People list of 0 people"},
      {4294967295U, 3, 3, "person index 4294967295 is outside the People list of 3 people"},
      {1, 2, 1, "person index 1 is outside the People list of 2 people"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_person_index(c.index, c.persons, c.slots).value_or(""), c.message) << c.message;
  }
}

TEST(PersonOutcome, TheCropAlphaOnTheCropRectangle) {
  const PeopleDetection people = two_people();
  const S3odResult crop = subject_grid(10, 5, {2, 1, 5, 3}, 0.625F);
  const S3odResult image_subject = subject_grid(8, 4, {4, 0, 8, 4});

  // Two grids are used for different things: the crop's grid supplies alpha, area, size and score,
  // while the whole image's grid supplies each person's share. Here only the right half of the
  // image is inside, so person 0 gets 0 and person 1 gets 1.
  const TaskOutcome outcome = person_outcome(people, 1, crop, &image_subject, true, 500, 300);
  ASSERT_TRUE(outcome.alpha.has_value());
  EXPECT_EQ(*outcome.alpha, crop.alpha);
  // Columns 2 to 4 and rows 1 to 2 are inside: 3 x 2 = 6 cells, counted on the crop's own grid and
  // not in image pixels.
  EXPECT_EQ(outcome.mask_area, 6U);
  EXPECT_EQ(outcome.mask_width, 10U);
  EXPECT_EQ(outcome.mask_height, 5U);
  // The mask covers the crop, so its box is the crop rectangle divided by the image size, not the
  // detected box.
  EXPECT_EQ(outcome.mask_box,
            (NormalisedBox{150.0F / 500.0F, 60.0F / 300.0F, 400.0F / 500.0F, 240.0F / 300.0F}));
  EXPECT_EQ(outcome.subject_score, 0.625F);
  EXPECT_EQ(outcome.presence, 0.875F);
  EXPECT_EQ(outcome.presence_threshold, 0.25F);
  EXPECT_EQ(outcome.message, "");
  EXPECT_TRUE(outcome.model_ran);
  ASSERT_EQ(outcome.people.size(), 2U);
  EXPECT_EQ(outcome.people[0].subject_fraction, 0.0F);
  EXPECT_EQ(outcome.people[1].subject_fraction, 1.0F);
  EXPECT_TRUE(outcome.people[1].in_subject);

  // Before any Subject result the list reports no shares.
  const TaskOutcome early = person_outcome(people, 0, crop, nullptr, false, 500, 300);
  EXPECT_EQ(early.mask_box, (NormalisedBox{0.0F, 0.0F, 100.0F / 500.0F, 1.0F}));
  EXPECT_EQ(early.people[1].subject_fraction, 0.0F);
  EXPECT_FALSE(early.people[1].in_subject);
  EXPECT_FALSE(early.model_ran);
}

TEST(PersonOutcome, NoAlphaInTheCrop) {
  const PeopleDetection people = two_people();
  const S3odResult crop = subject_grid(10, 5, {0, 0, 0, 0}, 0.25F);
  const TaskOutcome outcome = person_outcome(people, 1, crop, nullptr, true, 500, 300);
  EXPECT_EQ(outcome.message,
            "No person found in the crop of person 1: no alpha value reaches 0.5 (S3OD score "
            "0.250).");
  // No alpha is returned, and area, width and box stay at their defaults, so a caller must check
  // for the alpha before using them. Score, people, presence and model_ran are still reported,
  // because the model did run.
  EXPECT_FALSE(outcome.alpha.has_value());
  EXPECT_EQ(outcome.mask_area, 0U);
  EXPECT_EQ(outcome.mask_width, 0U);
  EXPECT_EQ(outcome.mask_box, NormalisedBox{});
  EXPECT_EQ(outcome.subject_score, 0.25F);
  EXPECT_EQ(outcome.people.size(), 2U);
  EXPECT_EQ(outcome.presence, 0.875F);
  EXPECT_TRUE(outcome.model_ran);
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
