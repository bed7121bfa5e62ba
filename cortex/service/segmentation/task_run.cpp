// The task masks of a session's image. Each model result fills a slot of the image entry once;
// the slot stays locked while its model runs, so two requests for the same result run the
// model once and the second reuses what the first stored.

#include "logging/logging.h"
#include "service/segmentation/engine_clock.h"
#include "service/segmentation/long_edge_resize.h"
#include "service/segmentation/people_masks.h"
#include "service/segmentation/segmentation_engine.h"
#include "service/segmentation/sky_mask.h"

#include <utility>

namespace orvane::cortex::service::segmentation {
namespace {

// A stored result, and whether this call computed it.
template <typename T>
struct Filled {
  std::shared_ptr<const T> result;
  bool ran = false;
};

// The slot's result, computed by `compute` under the slot's lock when it is still empty. A
// failed computation leaves the slot empty for the next request.
template <typename T, typename Compute>
SegResult<Filled<T>> fill_slot(ResultSlot<T>& slot, Compute compute) {
  auto held = slot.lock();
  if (!held) return std::move(held).error();
  if (**held) return Filled<T>{**held, false};
  SegResult<std::shared_ptr<const T>> computed = compute();
  if (!computed) return std::move(computed).error();
  **held = *computed;
  return Filled<T>{std::move(*computed), true};
}

SegResult<Filled<S3odResult>> subject_result(ModelSet& models, ImageEntry& entry) {
  return fill_slot(entry.subject_result,
                   [&] { return SegmentationEngine::run_s3od(models, entry.analysis_image); });
}

SegResult<Filled<SkyResult>> sky_result(ModelSet& models, ImageEntry& entry) {
  return fill_slot(entry.sky_result, [&]() -> SegResult<std::shared_ptr<const SkyResult>> {
    const auto started = EngineClock::now();
    std::optional<base::Result<Tensor>> alpha;
    {
      auto sky_head = models.sky_head.lock();
      if (!sky_head) return std::move(sky_head).error();
      alpha.emplace((**sky_head)->run(*entry.features, entry.encoder_input));
    }
    if (!*alpha) return segmentation_error(SegmentationErrorKind::Internal, alpha->error());
    logging::info(kEngineLogTarget,
                  "ran the sky head in " + std::to_string(whole_ms_since(started)) + " ms");
    return std::make_shared<const SkyResult>(make_sky_result(std::move(**alpha)));
  });
}

// The stored Subject result, only read: the Person task never computes it.
SegResult<std::shared_ptr<const S3odResult>> stored_subject(ImageEntry& entry) {
  auto held = entry.subject_result.lock();
  if (!held) return std::move(held).error();
  return **held;
}

SegResult<TaskOutcome> people_result(ModelSet& models, ImageEntry& entry) {
  if (entry.people.persons.empty()) return people_absent_outcome(entry.people);
  auto subject = subject_result(models, entry);
  if (!subject) return std::move(subject).error();
  return people_outcome(entry.people, *subject->result, subject->ran);
}

SegResult<TaskOutcome> person_result(ModelSet& models, ImageEntry& entry, std::uint32_t index) {
  if (auto problem =
          check_person_index(index, entry.people.persons.size(), entry.person_results.size())) {
    return invalid_input(std::move(*problem));
  }
  auto person =
      fill_slot(entry.person_results[index], [&]() -> SegResult<std::shared_ptr<const S3odResult>> {
        const Rgb8Image& crop = entry.people.persons[index].crop;
        auto image = resize_to_long_edge_1024(crop.pixels, crop.width, crop.height);
        if (!image) return segmentation_error(SegmentationErrorKind::Internal, image.error());
        return SegmentationEngine::run_s3od(models, *image);
      });
  if (!person) return std::move(person).error();
  auto subject = stored_subject(entry);
  if (!subject) return std::move(subject).error();
  return person_outcome(entry.people, index, *person->result, subject->get(), person->ran,
                        entry.width, entry.height);
}

SegResult<TaskOutcome> subject_or_background(TaskMask task, ModelSet& models, ImageEntry& entry) {
  auto subject = subject_result(models, entry);
  if (!subject) return std::move(subject).error();
  return subject_outcome(task, *subject->result, subject->ran);
}

}  // namespace

SegResult<TaskOutcome> SegmentationEngine::run_task_under(
    ModelsRead models, std::string_view session_id, TaskMask task,
    std::optional<std::uint32_t> person_index) {
  auto loaded_set = loaded(models);
  if (!loaded_set) return std::move(loaded_set).error();
  auto entry = get_session(session_id);
  if (!entry) return std::move(entry).error();

  const auto started = EngineClock::now();
  ModelSet& set = **loaded_set;
  ImageEntry& image = **entry;
  SegResult<TaskOutcome> outcome = [&]() -> SegResult<TaskOutcome> {
    switch (task) {
      case TaskMask::Subject:
      case TaskMask::Background: return subject_or_background(task, set, image);
      case TaskMask::Sky: {
        auto sky = sky_result(set, image);
        if (!sky) return std::move(sky).error();
        return sky_outcome(*sky->result, sky->ran);
      }
      case TaskMask::People: return people_result(set, image);
      case TaskMask::Person: break;
    }
    return person_result(set, image, *person_index);
  }();
  if (outcome && outcome->model_ran) {
    outcome->model_ms = whole_ms_since(started);
    logging::info(kEngineLogTarget, "ran segmentation task " + std::string(task_mask_text(task)) +
                                        " in " + std::to_string(outcome->model_ms) + " ms");
  }
  return outcome;
}

}  // namespace orvane::cortex::service::segmentation
