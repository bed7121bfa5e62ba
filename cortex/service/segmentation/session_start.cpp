// Starting a session: checks in a fixed order, the cache, then the encoder and the people and
// sky head on new pixels, and the new image entry into the cache and the session map.

#include "logging/logging.h"
#include "service/segmentation/engine_clock.h"
#include "service/segmentation/long_edge_resize.h"
#include "service/segmentation/people_detection.h"
#include "service/segmentation/sam2.h"
#include "service/segmentation/segmentation_engine.h"

#include <algorithm>
#include <span>
#include <utility>

namespace orvane::cortex::service::segmentation {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& pixels) {
  return {reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size()};
}

}  // namespace

std::optional<SegmentationError> SegmentationEngine::check_start_request(
    const StartRequest& request) {
  if (request.image_key.size() > kImageKeyLimit) {
    return invalid_input("segmentation image key has " + std::to_string(request.image_key.size()) +
                         " bytes, more than " + std::to_string(kImageKeyLimit));
  }
  const std::string size = std::to_string(request.width) + "x" + std::to_string(request.height);
  if (request.pixels) {
    if (request.width == 0 || request.height == 0 ||
        std::max(request.width, request.height) > kImageLongEdgeLimit) {
      return invalid_input("segmentation image " + size + " must have a long edge of 1 to " +
                           std::to_string(kImageLongEdgeLimit) + " px");
    }
    const std::uint64_t expected = std::uint64_t{request.width} * request.height * 3;
    if (request.pixels->size() != expected) {
      return invalid_input("segmentation image " + size + " needs " + std::to_string(expected) +
                           " RGB8 bytes, got " + std::to_string(request.pixels->size()));
    }
  } else if (request.image_key.empty()) {
    return invalid_input("a segmentation start request needs pixels or an image key");
  }
  return std::nullopt;
}

namespace {

// Runs `model` on `input` under its lock; a failed run is an internal error with its chain.
template <typename Model, typename Run>
auto run_locked(NamedLock<std::unique_ptr<Model>>& lock, Run run)
    -> SegResult<typename std::invoke_result_t<Run, Model&>::value_type> {
  auto model = lock.lock();
  if (!model) return std::move(model).error();
  auto result = run(***model);
  if (!result) return segmentation_error(SegmentationErrorKind::Internal, result.error());
  return std::move(*result);
}

// The image entry of new pixels: encoder input, analysis image, features, head outputs and
// the People list with its crops.
SegResult<std::shared_ptr<ImageEntry>> encode_image(ModelSet& models, const StartRequest& request) {
  const auto pixels = bytes_of(*request.pixels);
  auto encoder_input = preprocess_sam2_image(pixels, request.width, request.height);
  if (!encoder_input) {
    return segmentation_error(SegmentationErrorKind::InvalidInput, encoder_input.error());
  }
  auto analysis = resize_to_long_edge_1024(pixels, request.width, request.height);
  if (!analysis) return segmentation_error(SegmentationErrorKind::InvalidInput, analysis.error());
  auto features = run_locked(models.encoder,
                             [&](ImageEncoder& encoder) { return encoder.encode(*encoder_input); });
  if (!features) return std::move(features).error();
  auto head = run_locked(models.head, [&](PeopleSkyHead& head) { return head.run(**features); });
  if (!head) return std::move(head).error();
  const HeadThresholds& thresholds = models.head_thresholds;
  auto people = detect_people(thresholds.presence_threshold, thresholds.person_list_threshold,
                              *head, pixels, request.width, request.height);
  if (!people) return segmentation_error(SegmentationErrorKind::Internal, people.error());
  return std::make_shared<ImageEntry>(std::move(*encoder_input), std::move(*analysis),
                                      std::move(*features), std::move(*head), std::move(*people),
                                      request.width, request.height);
}

}  // namespace

SegResult<std::optional<StartResult>> SegmentationEngine::start_from_cache(
    const StartRequest& request, SessionMap::Reservation& reservation) {
  std::shared_ptr<ImageEntry> cached;
  {
    auto cache = image_cache_.lock();
    if (!cache) return std::move(cache).error();
    cached = (*cache)->get(request.image_key);
  }
  if (!cached) {
    if (request.pixels) return std::optional<StartResult>();
    return segmentation_error(
        SegmentationErrorKind::ImageNotCached,
        "the segmentation image " + request.image_key + " is not cached; send its pixels");
  }
  const std::uint32_t width = cached->width;
  const std::uint32_t height = cached->height;
  auto id = sessions_.insert(std::move(reservation), std::move(cached));
  if (!id) return std::move(id).error();
  logging::info(kEngineLogTarget, "started segmentation session " + *id +
                                      " from the cached image " + request.image_key);
  return std::optional<StartResult>(StartResult{std::move(*id), 0, true, width, height});
}

SegResult<StartResult> SegmentationEngine::start_under(ModelsRead models, StartRequest request) {
  auto set = loaded(models);
  if (!set) return std::move(set).error();
  auto reservation = sessions_.admit();
  if (!reservation) return std::move(reservation).error();

  if (!request.image_key.empty()) {
    auto cached = start_from_cache(request, *reservation);
    if (!cached) return std::move(cached).error();
    if (*cached) return std::move(**cached);
  }

  const auto started = EngineClock::now();
  auto entry = encode_image(**set, request);
  if (!entry) return std::move(entry).error();
  const std::int64_t encoder_ms = whole_ms_since(started);
  // The place taken at admission is still held, so no second check is needed here.
  if (!request.image_key.empty()) {
    auto cache = image_cache_.lock();
    if (!cache) return std::move(cache).error();
    (*cache)->insert(request.image_key, *entry);
  }
  auto id = sessions_.insert(std::move(*reservation), std::move(*entry));
  if (!id) return std::move(id).error();
  logging::info(kEngineLogTarget,
                "started segmentation session " + *id + " (" + std::to_string(request.width) + "x" +
                    std::to_string(request.height) + ") in " + std::to_string(encoder_ms) + " ms");
  return StartResult{std::move(*id), encoder_ms, false, request.width, request.height};
}

}  // namespace orvane::cortex::service::segmentation
