#pragma once

// The People and Person masks: the People list found at session start, each person with the
// share of its box that the Subject alpha covers, and the alpha of one person's stored crop.

#include "service/segmentation/people_detection.h"
#include "service/segmentation/s3od.h"
#include "service/segmentation/task_masks.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cortex::service::segmentation {

// A person whose box is at least this much inside the Subject alpha is part of the subject.
inline constexpr float kInSubjectShare = 0.15F;

// Share of inside Subject values within a box in grid units, on the Subject grid.
float subject_fraction_in_box(const S3odResult& subject, const GridBox& box);

// The People list in order, boxes clipped to the grid and normalised; without a Subject result
// every person reports 0 and not in the subject.
std::vector<PersonRecord> person_records(const PeopleDetection& people, const S3odResult* subject);

// The People task on an image whose list is empty: the detection's message, no model.
TaskOutcome people_absent_outcome(const PeopleDetection& people);

// The People task: the Subject alpha (even with no inside value) and the People list.
TaskOutcome people_outcome(const PeopleDetection& people, const S3odResult& subject, bool ran);

// "person index {i} is outside the People list of {n} people" unless the index names both a
// listed person and one of the image's person result slots.
std::optional<std::string> check_person_index(std::uint32_t index, std::size_t person_count,
                                              std::size_t slot_count);

// The Person task from the subject-model result of person `index`'s crop, placed on the
// crop's rectangle of the width x height session image. `subject` is whatever Subject result
// the image holds now, or none.
TaskOutcome person_outcome(const PeopleDetection& people, std::uint32_t index,
                           const S3odResult& person, const S3odResult* subject, bool ran,
                           std::uint64_t width, std::uint64_t height);

}  // namespace orvane::cortex::service::segmentation
