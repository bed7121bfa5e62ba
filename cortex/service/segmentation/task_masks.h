#pragma once

// The task masks of an image: the request's task, what a task returns, and the Subject and
// Background outcomes built from the image's stored subject-model result. The engine finds
// the image, fills the result slots and times the run; everything here works on the results.

#include "base/result.h"
#include "service/segmentation/s3od.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::segmentation {

// In the protocol's order, numbered 1 to 5 there.
enum class TaskMask { Subject, Background, Sky, People, Person };

// "Subject", "Background", "Sky", "People", "Person": the task as messages and the log name it.
std::string_view task_mask_text(TaskMask task);

// The protocol's task number; anything but 1 to 5 fails with
// "segmentation task {task} is not a task mask".
base::Result<TaskMask> task_mask_from_number(std::int64_t number);

// The person index belongs to the Person task and only to it: "the Person task needs a person
// index" or "a person index is only valid for the Person task, not for {task}".
std::optional<std::string> check_task_request(TaskMask task,
                                              std::optional<std::uint32_t> person_index);

// A rectangle normalised to the session image, 0 to 1 on each axis.
struct NormalisedBox {
  float x0 = 0.0F;
  float y0 = 0.0F;
  float x1 = 0.0F;
  float y1 = 0.0F;

  bool operator==(const NormalisedBox&) const = default;
};

inline constexpr NormalisedBox kWholeImage{0.0F, 0.0F, 1.0F, 1.0F};

// One person of the People list as a task reports it.
struct PersonRecord {
  NormalisedBox box;  // the detected box clipped to the grid
  float score = 0.0F;
  float subject_fraction = 0.0F;  // share of the box inside the Subject alpha; 0 without one
  bool in_subject = false;        // subject_fraction of at least 0.15
};

// What a task returns. Without an alpha grid the task found nothing and `message` says why;
// the mask fields are then 0.
struct TaskOutcome {
  std::string message;
  std::vector<PersonRecord> people;  // People and Person only
  std::optional<std::vector<float>> alpha;
  NormalisedBox mask_box;  // the part of the image the grid covers
  std::uint32_t mask_width = 0;
  std::uint32_t mask_height = 0;
  std::int64_t model_ms = 0;
  float presence = 0.0F;
  float presence_threshold = 0.0F;
  float subject_score = 0.0F;
  std::uint32_t mask_area = 0;  // inside values of alpha
  bool model_ran = false;       // this call ran at least one model
};

// The Subject alpha, or its complement for Background; `task` is one of those two.
TaskOutcome subject_outcome(TaskMask task, const S3odResult& subject, bool ran);

}  // namespace orvane::cortex::service::segmentation
