// The task masks of a session's image. Each model result fills a slot of the image entry once;
// the slot stays locked while its model runs, so two requests for the same result run the
// model once and the second reuses what the first stored. Waits for a slot or a model hold no
// thread; the conversions and runs go to the blocking pool.

#include "logging/logging.h"
#include "service/segmentation/engine_calls.h"
#include "service/segmentation/engine_clock.h"
#include "service/segmentation/long_edge_resize.h"
#include "service/segmentation/people_masks.h"
#include "service/segmentation/segmentation_engine.h"
#include "service/segmentation/sky_mask.h"

#include <type_traits>
#include <utility>

namespace orvane::cortex::service::segmentation {
namespace {

using runtime::BlockingPool;

// A stored result, and whether this call computed it.
template <typename T>
struct Filled {
  std::shared_ptr<const T> result;
  bool ran = false;
};

template <typename T>
using Computed = asio::awaitable<SegResult<std::shared_ptr<const T>>>;

// The slot's result, computed by `compute` under the slot's lock when it is still empty. A
// failed computation leaves the slot empty for the next request. The slot changes only in the
// one store at the end, which cannot fail: a call that leaves while the computation runs (its
// task unwinds from the wait) leaves the slot as it was, and the lock unpoisoned.
template <typename T, typename Compute>
asio::awaitable<SegResult<Filled<T>>> fill_slot(ResultSlot<T>& slot, Compute compute) {
  auto wait = slot.write();
  auto held = co_await std::move(wait);
  if (!held) co_return std::move(held).error();
  if (**held) co_return Filled<T>{**held, false};
  auto computing = compute();
  auto computed = co_await std::move(computing);
  if (!computed) co_return std::move(computed).error();
  static_assert(std::is_nothrow_copy_assignable_v<std::shared_ptr<const T>>);
  **held = *computed;
  co_return Filled<T>{std::move(*computed), true};
}

asio::awaitable<SegResult<Filled<S3odResult>>> subject_result(BlockingPool& pool, ModelSet& models,
                                                              std::shared_ptr<ImageEntry> entry) {
  auto compute = [&pool, &models, entry]() -> Computed<S3odResult> {
    return SegmentationEngine::run_s3od(
        pool, models, std::shared_ptr<const Rgb8Image>(entry, &entry->analysis_image));
  };
  auto filling = fill_slot(entry->subject_result, std::move(compute));
  co_return co_await std::move(filling);
}

asio::awaitable<SegResult<std::shared_ptr<const SkyResult>>> compute_sky(
    BlockingPool& pool, ModelSet& models, std::shared_ptr<ImageEntry> entry) {
  const auto started = EngineClock::now();
  auto running = run_model(pool, models.sky_head, [entry](SkyHead& sky_head) {
    return sky_head.run(*entry->features, entry->encoder_input);
  });
  auto alpha = co_await std::move(running);
  if (!alpha) co_return std::move(alpha).error();
  logging::info(kEngineLogTarget,
                "ran the sky head in " + std::to_string(whole_ms_since(started)) + " ms");
  auto make = [alpha = std::move(*alpha)]() mutable -> SegResult<std::shared_ptr<const SkyResult>> {
    return std::make_shared<const SkyResult>(make_sky_result(std::move(alpha)));
  };
  auto making = on_pool(pool, std::move(make));
  co_return co_await std::move(making);
}

asio::awaitable<SegResult<Filled<SkyResult>>> sky_result(BlockingPool& pool, ModelSet& models,
                                                         std::shared_ptr<ImageEntry> entry) {
  auto compute = [&pool, &models, entry]() -> Computed<SkyResult> {
    return compute_sky(pool, models, entry);
  };
  auto filling = fill_slot(entry->sky_result, std::move(compute));
  co_return co_await std::move(filling);
}

// The stored Subject result, only read: the Person task never computes it.
asio::awaitable<SegResult<std::shared_ptr<const S3odResult>>> stored_subject(
    std::shared_ptr<ImageEntry> entry) {
  auto wait = entry->subject_result.write();
  auto held = co_await std::move(wait);
  if (!held) co_return std::move(held).error();
  co_return **held;
}

asio::awaitable<SegResult<TaskOutcome>> people_result(BlockingPool& pool, ModelSet& models,
                                                      std::shared_ptr<ImageEntry> entry) {
  if (entry->people.persons.empty()) co_return people_absent_outcome(entry->people);
  auto filling = subject_result(pool, models, entry);
  auto subject = co_await std::move(filling);
  if (!subject) co_return std::move(subject).error();
  co_return people_outcome(entry->people, *subject->result, subject->ran);
}

// The subject model on the crop of one listed person, stretched to a long edge of 1024.
asio::awaitable<SegResult<std::shared_ptr<const S3odResult>>> compute_person(
    BlockingPool& pool, ModelSet& models, std::shared_ptr<ImageEntry> entry, std::uint32_t index) {
  auto resize = [entry, index]() -> SegResult<std::shared_ptr<const Rgb8Image>> {
    const Rgb8Image& crop = entry->people.persons[index].crop;
    auto image = resize_to_long_edge_1024(crop.pixels, crop.width, crop.height);
    if (!image) return segmentation_error(SegmentationErrorKind::Internal, image.error());
    return std::make_shared<const Rgb8Image>(std::move(*image));
  };
  auto resizing = on_pool(pool, std::move(resize));
  auto image = co_await std::move(resizing);
  if (!image) co_return std::move(image).error();
  auto running = SegmentationEngine::run_s3od(pool, models, std::move(*image));
  co_return co_await std::move(running);
}

asio::awaitable<SegResult<TaskOutcome>> person_result(BlockingPool& pool, ModelSet& models,
                                                      std::shared_ptr<ImageEntry> entry,
                                                      std::uint32_t index) {
  if (auto problem =
          check_person_index(index, entry->people.persons.size(), entry->person_results.size())) {
    co_return invalid_input(std::move(*problem));
  }
  auto compute = [&pool, &models, entry, index]() -> Computed<S3odResult> {
    return compute_person(pool, models, entry, index);
  };
  auto filling = fill_slot(entry->person_results[index], std::move(compute));
  auto person = co_await std::move(filling);
  if (!person) co_return std::move(person).error();
  auto reading = stored_subject(entry);
  auto subject = co_await std::move(reading);
  if (!subject) co_return std::move(subject).error();
  co_return person_outcome(entry->people, index, *person->result, subject->get(), person->ran,
                           entry->width, entry->height);
}

asio::awaitable<SegResult<TaskOutcome>> subject_or_background(BlockingPool& pool, TaskMask task,
                                                              ModelSet& models,
                                                              std::shared_ptr<ImageEntry> entry) {
  auto filling = subject_result(pool, models, std::move(entry));
  auto subject = co_await std::move(filling);
  if (!subject) co_return std::move(subject).error();
  co_return subject_outcome(task, *subject->result, subject->ran);
}

asio::awaitable<SegResult<TaskOutcome>> task_outcome(BlockingPool& pool, TaskMask task,
                                                     ModelSet& set,
                                                     std::shared_ptr<ImageEntry> image,
                                                     std::optional<std::uint32_t> person_index) {
  switch (task) {
    case TaskMask::Subject:
    case TaskMask::Background: {
      auto running = subject_or_background(pool, task, set, std::move(image));
      co_return co_await std::move(running);
    }
    case TaskMask::Sky: {
      auto running = sky_result(pool, set, std::move(image));
      auto sky = co_await std::move(running);
      if (!sky) co_return std::move(sky).error();
      co_return sky_outcome(*sky->result, sky->ran);
    }
    case TaskMask::People: {
      auto running = people_result(pool, set, std::move(image));
      co_return co_await std::move(running);
    }
    case TaskMask::Person: break;
  }
  auto running = person_result(pool, set, std::move(image), *person_index);
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<SegResult<TaskOutcome>> SegmentationEngine::run_task(
    std::shared_ptr<SegmentationEngine> self, BlockingPool& pool, std::string session_id,
    TaskMask task, std::optional<std::uint32_t> person_index) {
  if (auto problem = check_task_request(task, person_index)) {
    co_return invalid_input(std::move(*problem));
  }
  auto wait = self->read_models();
  auto models = co_await std::move(wait);  // held until the task ends
  if (!models) co_return std::move(models).error();
  auto set = loaded(*models);
  if (!set) co_return std::move(set).error();
  auto entry = self->get_session(session_id);
  if (!entry) co_return std::move(entry).error();

  const auto started = EngineClock::now();
  auto running = task_outcome(pool, task, **set, std::move(*entry), person_index);
  SegResult<TaskOutcome> outcome = co_await std::move(running);
  if (outcome && outcome->model_ran) {
    outcome->model_ms = whole_ms_since(started);
    logging::info(kEngineLogTarget, "ran segmentation task " + std::string(task_mask_text(task)) +
                                        " in " + std::to_string(outcome->model_ms) + " ms");
  }
  co_return outcome;
}

}  // namespace orvane::cortex::service::segmentation
