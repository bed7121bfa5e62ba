/*
 * Translates task numbers and names, checks that a request's arguments fit together, and builds
 * the Subject and Background outcomes from one stored subject result. Nothing here runs a model;
 * the caller passes in whether one ran.
 */
#include "service/segmentation/task_masks.h"

#include "service/segmentation/alpha_grid.h"

#include <fmt/format.h>

namespace orvane::cortex::service::segmentation {

std::string_view task_mask_text(TaskMask task) {
  switch (task) {
    case TaskMask::Subject: return "Subject";
    case TaskMask::Background: return "Background";
    case TaskMask::Sky: return "Sky";
    case TaskMask::People: return "People";
    case TaskMask::Person: return "Person";
  }
  return "unknown";
}

base::Result<TaskMask> task_mask_from_number(std::int64_t number) {
  if (number < 1 || number > 5) {
    return base::make_error(fmt::format("segmentation task {} is not a task mask", number));
  }
  // Protocol numbers start at 1 and the enumerators at 0, so 1 becomes Subject and 5 Person.
  // Reordering the enum would change what requests mean.
  return static_cast<TaskMask>(number - 1);
}

std::optional<std::string> check_task_request(TaskMask task,
                                              std::optional<std::uint32_t> person_index) {
  // Once both checks pass, an index is present exactly for Person, which lets the task run
  // dereference it unchecked.
  if (task == TaskMask::Person && !person_index) return "the Person task needs a person index";
  if (task != TaskMask::Person && person_index) {
    return fmt::format("a person index is only valid for the Person task, not for {}",
                       task_mask_text(task));
  }
  return std::nullopt;
}

TaskOutcome subject_outcome(TaskMask task, const S3odResult& subject, bool ran) {
  TaskOutcome outcome;
  outcome.subject_score = subject.score;
  outcome.model_ran = ran;
  // Applies to Background too: without a subject, its complement would be the whole image.
  if (inside_count(subject.alpha) == 0) {
    outcome.message =
        fmt::format("No subject found: no Subject alpha value reaches {} (S3OD score {:.3f}).",
                    kInsideThresholdText, subject.score);
    return outcome;
  }
  std::vector<float> grid =
      task == TaskMask::Background ? complement(subject.alpha) : subject.alpha;
  const std::uint64_t area = inside_count(grid);
  // Can be zero only for Background, as the Subject grid was just found to have inside values.
  if (area == 0) {
    outcome.message =
        fmt::format("No background found: the subject covers the whole image (S3OD score {:.3f}).",
                    subject.score);
    return outcome;
  }
  outcome.alpha = std::move(grid);
  outcome.mask_box = kWholeImage;
  outcome.mask_width = static_cast<std::uint32_t>(subject.width);
  outcome.mask_height = static_cast<std::uint32_t>(subject.height);
  outcome.mask_area = static_cast<std::uint32_t>(area);
  return outcome;
}

}  // namespace orvane::cortex::service::segmentation
