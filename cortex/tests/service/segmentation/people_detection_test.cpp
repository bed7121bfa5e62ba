/*
 * Drives the step from raw head outputs to a list of people with cropped pixels. Synthetic heads
 * are built cell by cell on a 64 x 64 grid, then passed either to detect_people, which runs the
 * whole chain, or to one stage alone: find_person_boxes decodes and suppresses peaks,
 * select_person_boxes filters and orders them, person_crop_rect turns a grid box into pixels, and
 * crop_image copies the pixels out. An empty list is a successful result with a message; an error
 * is returned when a crop cannot be made. Expected scores and boxes are compared exactly, without
 * a tolerance.
 */
#include "service/segmentation/people_detection.h"

#include "segmentation_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane::cortex::service::segmentation {
namespace {

using testing::HeadBuilder;
using testing::Picture;

// Scores are checked with exact equality, so this has to produce the same float as the detector,
// down to the last bit.
float sigmoid(float logit) { return 1.0F / (1.0F + std::exp(-logit)); }

TEST(DetectPeople, PresenceBelowTheThresholdListsNobody) {
  Picture picture(64, 64, testing::kBlack);
  // A presence logit of 0 gives exactly 0.5. The person at logit 5 is strong, so an empty list
  // below can come only from the presence check.
  const HeadOutputs head = HeadBuilder(0.0F).person(10, 10, 5.0F).build();

  auto below = detect_people(0.6F, 0.3F, head, picture.pixels, 64, 64);
  ASSERT_TRUE(below.ok());
  EXPECT_TRUE(below->persons.empty());
  EXPECT_EQ(below->message, "No people found: person presence 0.500 is below 0.600.");
  EXPECT_EQ(below->presence, 0.5F);
  EXPECT_EQ(below->presence_threshold, 0.6F);

  // The smallest float above 0.5 is already enough to refuse, although the message rounds both
  // numbers to 0.500. The comparison uses the unrounded values.
  auto just_below = detect_people(std::nextafter(0.5F, 1.0F), 0.3F, head, picture.pixels, 64, 64);
  ASSERT_TRUE(just_below.ok());
  EXPECT_EQ(just_below->message, "No people found: person presence 0.500 is below 0.500.");

  // Presence equal to the threshold passes: only a strictly lower presence ends the detection
  // early.
  auto equal = detect_people(0.5F, 0.3F, head, picture.pixels, 64, 64);
  ASSERT_TRUE(equal.ok());
  EXPECT_EQ(equal->message, "");
  EXPECT_EQ(equal->persons.size(), 1u);
}

TEST(DetectPeople, NoPeakStrongEnoughGivesTheNoBoxMessage) {
  Picture picture(64, 64, testing::kBlack);
  // sigmoid(-2.95) = 0.0497: every cell a peak of the plateau, none reaching 0.05.
  const HeadOutputs head = HeadBuilder(1.0F, -2.95F).build();
  // The 0.05 floor applies while peaks are decoded, before the caller's 0.3 is looked at. Without
  // a decoded box there is no strongest one to fall back on, hence a message of its own.
  auto detection = detect_people(0.5F, 0.3F, head, picture.pixels, 64, 64);
  ASSERT_TRUE(detection.ok());
  EXPECT_TRUE(detection->persons.empty());
  EXPECT_EQ(detection->message,
            "No people found: presence 0.731, but the head found no person box.");
  EXPECT_EQ(detection->presence, sigmoid(1.0F));
  EXPECT_EQ(detection->presence_threshold, 0.5F);
}

TEST(DetectPeople, ListsPersonsLeftToRightWithTheirCrops) {
  Picture picture(640, 320, testing::kBlack);
  picture.fill(0, 0, 320, 320, {10, 20, 30});
  // The arguments are row, column and logit. The people are added out of order, so the left to
  // right result cannot come from insertion order or from score.
  const HeadOutputs head = HeadBuilder()
                               .person(30, 50, 3.0F)  // right, strongest
                               .person(10, 5, 1.0F)   // left
                               .person(50, 30, 2.0F)  // middle
                               .build();
  auto detection = detect_people(0.5F, 0.3F, head, picture.pixels, 640, 320);
  ASSERT_TRUE(detection.ok());
  EXPECT_EQ(detection->message, "");
  ASSERT_EQ(detection->persons.size(), 3u);
  const PersonEntry& left = detection->persons[0];
  // The centre is the cell plus an offset of 0.5, here x 5.5 and y 10.5, and the default size is 4
  // x 4, which gives 3.5 to 7.5 and 8.5 to 12.5.
  EXPECT_EQ(left.box, (GridBox{3.5F, 8.5F, 7.5F, 12.5F}));
  EXPECT_EQ(left.score, sigmoid(1.0F));
  // Columns: 3.5/64 - 0.1 x 4/64 = 0.0484375 of 640 is 31, 7.5/64 + 0.00625 of 640 is 79.
  EXPECT_EQ(left.crop_rect, (PixelRect{31, 40, 79, 65}));
  EXPECT_EQ(left.crop.width, 48u);
  EXPECT_EQ(left.crop.height, 25u);
  // Only the left half of the picture has this colour, so the value shows that the crop was read
  // from the rectangle's place in the image.
  EXPECT_EQ(left.crop.pixels[0], 10);
  EXPECT_EQ(detection->persons[1].score, sigmoid(2.0F));
  EXPECT_EQ(detection->persons[2].score, sigmoid(3.0F));
}

TEST(FindPersonBoxes, OverlappingBoxesAreSuppressedByTheStronger) {
  // Two 4 x 4 boxes two cells apart overlap by 8 / 24 and both stay; a 4 x 2 box inside a
  // stronger 4 x 4 one overlaps it by exactly 8 / 16 and goes.
  const HeadOutputs head = HeadBuilder()
                               .person(20, 20, 3.0F, 0.5F, 0.5F)
                               .person(20, 22, 2.0F, 0.5F, 0.5F)  // overlap 8/24: kept
                               .person(40, 20, 3.0F, 0.5F, 0.5F)
                               .person(40, 22, 2.0F, -1.5F, 0.5F, 4.0F, 2.0F)
                               .build();
  // Boxes come back by falling score, and equal scores by cell index, row x 64 + column. The
  // overlap is intersection over union, and a value of exactly 0.5 already suppresses.
  const std::vector<PersonBox> boxes = find_person_boxes(head);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].score, sigmoid(3.0F));
  EXPECT_EQ(boxes[0].box.y0, 18.5F);  // cell 20 x 64 + 20 comes before 40 x 64 + 20
  EXPECT_EQ(boxes[1].box.y0, 38.5F);
  EXPECT_EQ(boxes[2].box, (GridBox{20.5F, 18.5F, 24.5F, 22.5F}));
}

TEST(FindPersonBoxes, APlateauGivesOnePeakPerCellInCellOrder) {
  // Three neighbouring cells share one logit, so a cell that merely equals its neighbours must
  // still count as a peak. The 0.5 x 0.5 boxes do not touch, which keeps suppression out of it;
  // cell 10 gives x0 = 10.5 - 0.25 = 10.25.
  const HeadOutputs head = HeadBuilder()
                               .person(5, 12, 2.0F, 0.5F, 0.5F, 0.5F, 0.5F)
                               .person(5, 10, 2.0F, 0.5F, 0.5F, 0.5F, 0.5F)
                               .person(5, 11, 2.0F, 0.5F, 0.5F, 0.5F, 0.5F)
                               .build();
  const std::vector<PersonBox> boxes = find_person_boxes(head);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].box.x0, 10.25F);
  EXPECT_EQ(boxes[1].box.x0, 11.25F);
  EXPECT_EQ(boxes[2].box.x0, 12.25F);
}

TEST(FindPersonBoxes, AtMostTheTwentyStrongestPeaksAreDecoded) {
  HeadBuilder builder;
  for (std::uint64_t k = 0; k < 25; ++k) {
    // The peaks lie ten cells apart with 1 x 1 boxes, so none suppresses another. Logits rise from
    // 1.0 to 3.4, and the limit of 20 drops the five weakest, k = 0 to 4, leaving k = 5 at 1.5 as
    // the last.
    builder.person(2 + (k / 5) * 10, 2 + (k % 5) * 10, 1.0F + static_cast<float>(k) * 0.1F, 0.5F,
                   0.5F, 1.0F, 1.0F);
  }
  const std::vector<PersonBox> boxes = find_person_boxes(builder.build());
  ASSERT_EQ(boxes.size(), 20u);
  EXPECT_EQ(boxes.front().score, sigmoid(1.0F + 24 * 0.1F));
  EXPECT_EQ(boxes.back().score, sigmoid(1.0F + 5 * 0.1F));
}

TEST(SelectPersonBoxes, KeepsBoxesAtTheThresholdOrTheStrongestAlone) {
  const std::vector<PersonBox> boxes{
      {{10, 0, 20, 5}, 0.9F}, {{0, 0, 4, 5}, 0.3F}, {{30, 0, 34, 5}, 0.29F}};
  // The threshold is inclusive: 0.3 stays and 0.29 goes. The survivors are then ordered by
  // horizontal centre, not by score.
  const auto kept = select_person_boxes(boxes, 0.3F);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].score, 0.3F);  // centre 2
  EXPECT_EQ(kept[1].score, 0.9F);  // centre 15

  // When no box reaches the threshold, the strongest is kept, so a list that held boxes does not
  // become empty here.
  const auto strongest = select_person_boxes(boxes, 0.95F);
  ASSERT_EQ(strongest.size(), 1u);
  EXPECT_EQ(strongest[0].score, 0.9F);
  EXPECT_TRUE(select_person_boxes({}, 0.3F).empty());
}

TEST(SelectPersonBoxes, EqualCentresListTheHigherScoreFirst) {
  // The first two boxes both have centre 10, with the weaker one given first, so keeping the input
  // order on a tie would fail. The third has centre 1 and leads despite its low score.
  const std::vector<PersonBox> boxes{
      {{8, 0, 12, 5}, 0.5F}, {{9, 0, 11, 5}, 0.8F}, {{0, 0, 2, 5}, 0.4F}};
  const auto kept = select_person_boxes(boxes, 0.1F);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].score, 0.4F);
  EXPECT_EQ(kept[1].score, 0.8F);
  EXPECT_EQ(kept[2].score, 0.5F);
}

TEST(PersonCropRect, GrowsTheBoxByATenthASideInsideTheImage) {
  // Starts round down and ends round up. The height 30 adds 3 on each side, so rows 17 to 53 of 64
  // become 796.875 and 2484.375 of 3000, that is 796 and 2485.
  EXPECT_EQ(person_crop_rect({10, 20, 30, 50}, 4000, 3000), (PixelRect{500, 796, 2000, 2485}));
  // A box past the grid ends at the image border; its decoded box is not touched.
  EXPECT_EQ(person_crop_rect({60, -5, 70, 10}, 640, 480), (PixelRect{596, 0, 640, 83}));
  // A box outside the image still yields one pixel at least.
  EXPECT_EQ(person_crop_rect({80, 80, 90, 90}, 640, 480), (PixelRect{639, 479, 640, 480}));
}

TEST(DetectPeople, KeepsADecodedBoxThatReachesPastTheGrid) {
  Picture picture(640, 480, testing::kBlack);
  // The column offset 5.0 puts the centre at x 65, past the grid's edge at 64, and the width 10
  // spans 60 to 70. The entry keeps this box unchanged while its crop rectangle stops at the image
  // width.
  const HeadOutputs head = HeadBuilder().person(30, 60, 3.0F, 5.0F, 0.5F, 10.0F, 4.0F).build();
  auto detection = detect_people(0.5F, 0.3F, head, picture.pixels, 640, 480);
  ASSERT_TRUE(detection.ok());
  ASSERT_EQ(detection->persons.size(), 1u);
  EXPECT_EQ(detection->persons[0].box, (GridBox{60.0F, 28.5F, 70.0F, 32.5F}));
  EXPECT_EQ(detection->persons[0].crop_rect.x1, 640u);
}

TEST(CropImage, ReducesLargeCropsToALongEdgeOf1024) {
  Picture picture(4000, 3000, {1, 2, 3});
  const PixelRect rect = person_crop_rect({10, 20, 30, 50}, 4000, 3000);
  auto crop = crop_image(picture.pixels, 4000, 3000, rect);
  ASSERT_TRUE(crop.ok()) << crop.error().message;
  // The rectangle is 1500 x 1689 pixels. The longer edge becomes 1024 and the other follows in
  // proportion: 1500 x 1024 / 1689 = 909.4, so 909.
  EXPECT_EQ(crop->width, 909u);
  EXPECT_EQ(crop->height, 1024u);
  EXPECT_EQ(crop->pixels[0], 1);
  EXPECT_EQ(crop->pixels[2], 3);

  // A long edge of exactly 1024 is within the limit and is not resized.
  auto small = crop_image(picture.pixels, 4000, 3000, {0, 0, 1024, 10});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->width, 1024u);
  EXPECT_EQ(small->height, 10u);
}

TEST(CropImage, RefusesRectanglesOutsideTheImage) {
  Picture picture(10, 8, testing::kBlack);
  // In turn: one column too wide, one row too tall, zero width, and an end row before the start
  // row. Ends are exclusive, so x1 = 10 would still be valid in a 10 pixel wide image.
  const std::vector<PixelRect> outside{{0, 0, 11, 8}, {0, 0, 10, 9}, {5, 0, 5, 8}, {0, 4, 10, 3}};
  for (const PixelRect& rect : outside) {
    auto crop = crop_image(picture.pixels, 10, 8, rect);
    ASSERT_FALSE(crop.ok());
    EXPECT_EQ(crop.error().message, "crop " + pixel_rect_text(rect) +
                                        " is not inside the RGB8 image 10x8 with 240 bytes");
  }
  // The buffer must hold exactly what the image size implies, 10 x 8 x 3 = 240 bytes. One byte
  // less is refused even though the 1 x 1 rectangle needs only the first three.
  auto short_buffer = crop_image(std::vector<std::uint8_t>(239), 10, 8, {0, 0, 1, 1});
  ASSERT_FALSE(short_buffer.ok());
  EXPECT_EQ(short_buffer.error().message,
            "crop PixelRect { x0: 0, y0: 0, x1: 1, y1: 1 } is not inside the RGB8 image 10x8 "
            "with 239 bytes");
}

TEST(DetectPeople, ACropThatCannotBeMadeFailsTheDetection) {
  const HeadOutputs head = HeadBuilder().person(30, 30, 3.0F).build();
  // Head and thresholds are good, but 10 bytes cannot be a 64 x 64 image. The crop_image error
  // comes out unchanged instead of a list lacking the person's crop. On this image one cell is one
  // pixel, so 28.1 to 32.9 rounds outward to 28 to 33.
  auto detection = detect_people(0.5F, 0.3F, head, std::vector<std::uint8_t>(10), 64, 64);
  ASSERT_FALSE(detection.ok());
  EXPECT_EQ(detection.error().message,
            "crop PixelRect { x0: 28, y0: 28, x1: 33, y1: 33 } is not inside the RGB8 image "
            "64x64 with 10 bytes");
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
