/*
 * Builds the task outcomes for the People list and for one person, mostly by copying fields from
 * finished detection and S3OD results; no model runs here. With a Subject result, each person's
 * box is laid over the Subject alpha and the share of inside values decides whether that person
 * belongs to the subject. An outcome for one person takes its mask from that person's crop, so its
 * mask box is the crop's rectangle, where the People outcome covers the whole image. An index has
 * to pass check_person_index before person_outcome uses it.
 */
#include "service/segmentation/people_masks.h"

#include "service/segmentation/alpha_grid.h"

#include <fmt/format.h>

namespace orvane::cortex::service::segmentation {
namespace {

float grid_share(float value) { return static_cast<float>(normalised_grid_coordinate(value)); }

TaskOutcome listed_people_outcome(const PeopleDetection& people, const S3odResult* subject) {
  TaskOutcome outcome;
  outcome.people = person_records(people, subject);
  outcome.presence = people.presence;
  outcome.presence_threshold = people.presence_threshold;
  return outcome;
}

}  // namespace

float subject_fraction_in_box(const S3odResult& subject, const GridBox& box) {
  // An empty grid has no pixel to count. Past this point the divisor below cannot be zero, as
  // pixel_span yields at least one pixel per axis.
  if (subject.width == 0 || subject.height == 0) return 0.0F;
  // Margin 0 keeps the count to the box itself, unlike the widened crop. On a Subject 512 wide, a
  // box from 16 to 32 grid units covers the shares 0.25 to 0.5, so columns 128 to 255.
  const auto [x0, x1] = pixel_span(normalised_grid_coordinate(box.x0),
                                   normalised_grid_coordinate(box.x1), subject.width, 0.0);
  const auto [y0, y1] = pixel_span(normalised_grid_coordinate(box.y0),
                                   normalised_grid_coordinate(box.y1), subject.height, 0.0);
  std::uint64_t inside = 0;
  for (std::uint64_t y = y0; y < y1; ++y) {
    const float* row = subject.alpha.data() + y * subject.width;
    for (std::uint64_t x = x0; x < x1; ++x) inside += is_inside(row[x]) ? 1 : 0;
  }
  return static_cast<float>(static_cast<double>(inside) /
                            static_cast<double>((y1 - y0) * (x1 - x0)));
}

std::vector<PersonRecord> person_records(const PeopleDetection& people, const S3odResult* subject) {
  std::vector<PersonRecord> records;
  records.reserve(people.persons.size());
  for (const PersonEntry& person : people.persons) {
    PersonRecord record;
    record.box = {grid_share(person.box.x0), grid_share(person.box.y0), grid_share(person.box.x1),
                  grid_share(person.box.y1)};
    record.score = person.score;
    if (subject != nullptr) {
      record.subject_fraction = subject_fraction_in_box(*subject, person.box);
      // The limit itself counts: 1,920 inside values among 12,800 give 0.15, which is in the
      // subject.
      record.in_subject = record.subject_fraction >= kInSubjectShare;
    }
    records.push_back(record);
  }
  return records;
}

TaskOutcome people_absent_outcome(const PeopleDetection& people) {
  TaskOutcome outcome;
  outcome.message = people.message;
  outcome.presence = people.presence;
  outcome.presence_threshold = people.presence_threshold;
  return outcome;
}

TaskOutcome people_outcome(const PeopleDetection& people, const S3odResult& subject, bool ran) {
  TaskOutcome outcome = listed_people_outcome(people, &subject);
  outcome.message = people.message;
  outcome.alpha = subject.alpha;
  // May be 0; the alpha is still handed out with the list.
  outcome.mask_area = static_cast<std::uint32_t>(inside_count(subject.alpha));
  outcome.mask_box = kWholeImage;
  outcome.mask_width = static_cast<std::uint32_t>(subject.width);
  outcome.mask_height = static_cast<std::uint32_t>(subject.height);
  outcome.subject_score = subject.score;
  outcome.model_ran = ran;
  return outcome;
}

std::optional<std::string> check_person_index(std::uint32_t index, std::size_t person_count,
                                              std::size_t slot_count) {
  // The index has to be valid for both the list and the result slots, so the smaller count
  // decides. Being unsigned, it needs no lower check.
  if (index >= person_count || index >= slot_count) {
    return fmt::format("person index {} is outside the People list of {} people", index,
                       person_count);
  }
  return std::nullopt;
}

TaskOutcome person_outcome(const PeopleDetection& people, std::uint32_t index,
                           const S3odResult& person, const S3odResult* subject, bool ran,
                           std::uint64_t width, std::uint64_t height) {
  TaskOutcome outcome = listed_people_outcome(people, subject);
  outcome.subject_score = person.score;
  outcome.model_ran = ran;
  const std::uint64_t area = inside_count(person.alpha);
  // The outcome still carries the list, the score and the presence values, but its alpha and mask
  // fields keep their defaults.
  if (area == 0) {
    outcome.message = fmt::format(
        "No person found in the crop of person {}: no alpha value reaches {} (S3OD score {:.3f}).",
        index, kInsideThresholdText, person.score);
    return outcome;
  }
  // Throws std::out_of_range for an index beyond the list.
  const PixelRect& rect = people.persons.at(index).crop_rect;
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  outcome.alpha = person.alpha;
  outcome.mask_area = static_cast<std::uint32_t>(area);
  outcome.mask_width = static_cast<std::uint32_t>(person.width);
  outcome.mask_height = static_cast<std::uint32_t>(person.height);
  // Shares of the session image, whose sides must not be 0: columns 100 to 300 of 1000 become 0.1
  // to 0.3. The mask's own size may be smaller than this rectangle, since a large crop is stored
  // reduced.
  outcome.mask_box = {static_cast<float>(rect.x0) / w, static_cast<float>(rect.y0) / h,
                      static_cast<float>(rect.x1) / w, static_cast<float>(rect.y1) / h};
  return outcome;
}

}  // namespace orvane::cortex::service::segmentation
