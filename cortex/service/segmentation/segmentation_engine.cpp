/*
 * Loads, replaces and drops the model set, reports its state, and runs the subject model on an
 * image. A load goes through open_load_target before the model set is taken, then load_under with
 * the write guard; unload_under takes the same kind of guard and shares clear_sessions_and_cache
 * with it. Session calls pass straight to the session map. run_s3od is a coroutine that sends
 * conversion, model run and decoding to the pool one after another, stopping at the first error.
 */
#include "service/segmentation/segmentation_engine.h"

#include "base/request_path.h"
#include "base/text_format.h"
#include "logging/logging.h"
#include "service/segmentation/echo_text.h"
#include "service/segmentation/engine_calls.h"
#include "service/segmentation/engine_clock.h"

#include <filesystem>
#include <utility>

namespace orvane::cortex::service::segmentation {

SegmentationEngine::SegmentationEngine(std::shared_ptr<const SegmentationBackend> backend,
                                       SessionMap::IdSource session_ids)
    : backend_(std::move(backend)), sessions_(kSessionLimit, std::move(session_ids)) {}

SegResult<ModelSet*> SegmentationEngine::loaded(const ModelsRead& models) {
  // The pointer is good only while the caller keeps its read guard, since a load or unload
  // destroys the set under the write guard.
  if (!*models) return models_not_loaded();
  return models->get();
}

SegResult<SegmentationEngine::LoadTarget> SegmentationEngine::open_load_target(
    std::string_view directory, std::string_view device_text) const {
  // A NUL would cut the name short at every system call: refused before anything is read.
  auto checked =
      base::RequestPath::from_text("model_directory", directory, base::EmptyText::allowed);
  if (!checked) return invalid_input(std::move(checked).error());
  // An empty directory passes the text check above and is refused here, with the same message as a
  // relative path.
  if (directory.empty() || !checked->path().is_absolute()) {
    return invalid_input("segmentation model directory " + echo_text(directory) +
                         " is not an absolute path");
  }
  auto device = backend_->open_device(device_text);
  if (!device) return invalid_input(std::move(device).error().message);
  std::string label = (*device)->device_label();
  return LoadTarget{std::string(directory), std::move(*device), std::move(label)};
}

SegResult<void> SegmentationEngine::load_under(ModelsWrite models, LoadTarget target) {
  // Taken before anything that can throw, the pause hook included. A failure that is returned does
  // not poison the set.
  const auto poison_on_throw = models.poison_on_throw();
  if (load_pause_) load_pause_();
  SegmentationDevice& device = *target.device;
  auto& loaded = *models;
  if (loaded && same_directory(loaded->directory, target.directory) &&
      loaded->device_label == target.label && loaded->backend_name == device.backend_name()) {
    return {};
  }
  // Sessions and cached images belong to the old set, so they go first; if this fails, the old
  // models stay loaded.
  if (auto cleared = clear_sessions_and_cache(); !cleared) return cleared;
  // The old set goes before the new files are read, so the two are never in memory together.
  loaded.reset();
  auto fresh = load_model_files(device, target.directory);
  if (!fresh) return std::move(fresh).error();
  loaded = std::move(*fresh);
  return {};
}

SegResult<void> SegmentationEngine::unload_under(ModelsWrite models) {
  const auto poison_on_throw = models.poison_on_throw();
  if (auto cleared = clear_sessions_and_cache(); !cleared) return cleared;
  // The move leaves the held pointer null, so a second unload skips this block and logs nothing.
  if (auto old = std::move(*models)) {
    old.reset();
    logging::info(kEngineLogTarget, "unloaded segmentation models");
  }
  return {};
}

SegResult<SegmentationStatus> SegmentationEngine::status_under(const ModelsRead& models) {
  auto sessions = sessions_.count();
  if (!sessions) return std::move(sessions).error();
  SegmentationStatus status;
  {
    // The session count and the cache size are read under separate locks, so they need not
    // describe the same instant.
    auto cache = image_cache_.lock();
    if (!cache) return std::move(cache).error();
    status.cached_image_count = static_cast<std::uint32_t>((*cache)->size());
  }
  status.session_count = static_cast<std::uint32_t>(*sessions);
  if (const auto& loaded = *models) {
    status.loaded = true;
    status.directory = base::path_text(loaded->directory);
    status.device = loaded->device_label;
    status.backend = loaded->backend_name;
    status.models = loaded->residency;
  }
  return status;
}

SegResult<void> SegmentationEngine::clear_sessions_and_cache() {
  // The session lock is already released when the cache lock is taken. If the cache lock fails,
  // the sessions are gone all the same.
  if (auto cleared = sessions_.clear(); !cleared) return cleared;
  auto cache = image_cache_.lock();
  if (!cache) return std::move(cache).error();
  (*cache)->clear();
  return {};
}

SegResult<bool> SegmentationEngine::end_session(std::string_view session_id) {
  return sessions_.end(session_id);
}

SegResult<std::shared_ptr<ImageEntry>> SegmentationEngine::get_session(
    std::string_view session_id) {
  return sessions_.find(session_id);
}

// `models` is held by reference across the suspensions, so the caller must keep its hold on the
// model set until the coroutine ends.
asio::awaitable<SegResult<std::shared_ptr<const S3odResult>>> SegmentationEngine::run_s3od(
    runtime::BlockingPool& pool, ModelSet& models, std::shared_ptr<const Rgb8Image> image) {
  const auto started = EngineClock::now();
  // Owns a share of the image, so the pixels stay alive while a pool thread converts them.
  auto convert = [image]() -> SegResult<Tensor> {
    auto input = s3od_input(*image);
    if (!input) return segmentation_error(SegmentationErrorKind::Internal, input.error());
    return std::move(*input);
  };
  auto converting = on_pool(pool, std::move(convert));
  auto input = co_await std::move(converting);
  if (!input) co_return std::move(input).error();
  const auto model_started = EngineClock::now();
  auto running =
      run_model(pool, models.subject,
                [input = std::move(*input)](SubjectModel& subject) { return subject.run(input); });
  auto outputs = co_await std::move(running);
  // Measured around the whole await, so time spent waiting for the model counts too.
  const std::int64_t model_ms = whole_ms_since(model_started);
  if (!outputs) co_return std::move(outputs).error();
  auto decode = [image,
                 outputs = std::move(*outputs)]() -> SegResult<std::shared_ptr<const S3odResult>> {
    auto result = s3od_output(outputs.masks, outputs.iou_scores, image->width, image->height);
    if (!result) return segmentation_error(SegmentationErrorKind::Internal, result.error());
    return std::move(*result);
  };
  auto decoding = on_pool(pool, std::move(decode));
  auto result = co_await std::move(decoding);
  if (!result) co_return std::move(result).error();
  logging::info(kEngineLogTarget, "ran S3OD in " + std::to_string(whole_ms_since(started)) +
                                      " ms (model run " + std::to_string(model_ms) + " ms)");
  co_return std::move(*result);
}

}  // namespace orvane::cortex::service::segmentation
