// Starting a session: checks in a fixed order, the cache, then the encoder and the people and
// sky head on new pixels, and the new image entry into the cache and the session map. The
// short steps run on the request task, the conversions and model runs on the blocking pool.

#include "logging/logging.h"
#include "service/segmentation/engine_calls.h"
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

// The view copies nothing and is valid only while the string lives unchanged. The pool closures
// that use it therefore hold the request that owns the pixels.
std::span<const std::uint8_t> bytes_of(const std::string& pixels) {
  return {reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size()};
}

}  // namespace

// An empty return means the request may go on. Nothing has been locked, awaited or reserved at
// this point, so a refused request costs only these comparisons.
std::optional<SegmentationError> SegmentationEngine::check_start_request(
    const StartRequest& request) {
  if (request.image_key.size() > kImageKeyLimit) {
    return invalid_input("segmentation image key has " + std::to_string(request.image_key.size()) +
                         " bytes, more than " + std::to_string(kImageKeyLimit));
  }
  const std::string size = std::to_string(request.width) + "x" + std::to_string(request.height);
  if (request.pixels) {
    // Zero sides need their own test because the maximum sees only the longer side: 0x500 would
    // otherwise pass as a long edge of 500.
    if (request.width == 0 || request.height == 0 ||
        std::max(request.width, request.height) > kImageLongEdgeLimit) {
      return invalid_input("segmentation image " + size + " must have a long edge of 1 to " +
                           std::to_string(kImageLongEdgeLimit) + " px");
    }
    // The first factor is widened so that the whole product is computed in 64 bits. An image of
    // 640x480 needs 640 * 480 * 3 = 921600 bytes, and a longer buffer is refused just like a
    // shorter one.
    const std::uint64_t expected = std::uint64_t{request.width} * request.height * 3;
    if (request.pixels->size() != expected) {
      return invalid_input("segmentation image " + size + " needs " + std::to_string(expected) +
                           " RGB8 bytes, got " + std::to_string(request.pixels->size()));
    }
  } else if (request.image_key.empty()) {
    // A key without pixels passes with its width and height unchecked, since a start from the
    // cache takes the size from the cached entry.
    return invalid_input("a segmentation start request needs pixels or an image key");
  }
  return std::nullopt;
}

namespace {

// What the conversions and the model runs make of new pixels, filled step by step.
struct Encoded {
  // Stays here after the encoder has read it, because the image entry keeps it as an input for the
  // sky head.
  std::optional<Tensor> encoder_input;
  std::optional<Rgb8Image> analysis;
  std::shared_ptr<const ImageFeatures> features;
  std::optional<HeadOutputs> head;
};

// The image entry of new pixels: encoder input, analysis image, features, head outputs and
// the People list with its crops. The conversions and the runs go to the pool; the waits for
// the encoder and the head hold no thread.
asio::awaitable<SegResult<std::shared_ptr<ImageEntry>>> encode_image(
    runtime::BlockingPool& pool, ModelSet& models, std::shared_ptr<const StartRequest> request) {
  // Each closure holds its own reference, so the buffers outlive this coroutine's frame if it is
  // destroyed while a pool job still runs. The steps need no lock, as each is awaited before the
  // next one starts.
  auto encoded = std::make_shared<Encoded>();
  // Both conversions finish in locals before either is stored, so a failure leaves the shared
  // state empty. Their failures count as invalid input because they depend only on the request's
  // pixels and size.
  auto convert = [request, encoded]() -> SegResult<void> {
    const auto pixels = bytes_of(*request->pixels);
    auto encoder_input = preprocess_sam2_image(pixels, request->width, request->height);
    if (!encoder_input) {
      return segmentation_error(SegmentationErrorKind::InvalidInput, encoder_input.error());
    }
    auto analysis = resize_to_long_edge_1024(pixels, request->width, request->height);
    if (!analysis) return segmentation_error(SegmentationErrorKind::InvalidInput, analysis.error());
    encoded->encoder_input.emplace(std::move(*encoder_input));
    encoded->analysis.emplace(std::move(*analysis));
    return {};
  };
  auto converting = on_pool(pool, std::move(convert));
  if (auto converted = co_await std::move(converting); !converted) {
    co_return std::move(converted).error();
  }
  auto encoding = run_model(pool, models.encoder, [encoded](ImageEncoder& encoder) {
    return encoder.encode(*encoded->encoder_input);
  });
  auto features = co_await std::move(encoding);
  if (!features) co_return std::move(features).error();
  // Must be stored before the head is started, whose closure dereferences it.
  encoded->features = std::move(*features);
  auto heading = run_model(pool, models.head,
                           [encoded](PeopleSkyHead& head) { return head.run(*encoded->features); });
  auto head = co_await std::move(heading);
  if (!head) co_return std::move(head).error();
  encoded->head.emplace(std::move(*head));

  // Copied out so that the detection closure carries plain values and no reference to the model
  // set.
  const HeadThresholds thresholds = models.head_thresholds;
  auto detect = [request, encoded, thresholds]() -> SegResult<std::shared_ptr<ImageEntry>> {
    auto people =
        detect_people(thresholds.presence_threshold, thresholds.person_list_threshold,
                      *encoded->head, bytes_of(*request->pixels), request->width, request->height);
    if (!people) return segmentation_error(SegmentationErrorKind::Internal, people.error());
    // Detection has read the head outputs by now, so they can be moved into the entry. The moves
    // strip the shared state, which makes this the last step that may use it.
    return std::make_shared<ImageEntry>(std::move(*encoded->encoder_input),
                                        std::move(*encoded->analysis), std::move(encoded->features),
                                        std::move(*encoded->head), std::move(*people),
                                        request->width, request->height);
  };
  auto detecting = on_pool(pool, std::move(detect));
  co_return co_await std::move(detecting);
}

}  // namespace

// There are three ways out: a result on a hit, an empty optional on a miss when the request brings
// pixels, and an error on a miss without them. The reservation is handed over only on a hit, so
// after a miss the caller can still use it.
SegResult<std::optional<StartResult>> SegmentationEngine::start_from_cache(
    const StartRequest& request, SessionMap::Reservation& reservation) {
  std::shared_ptr<ImageEntry> cached;
  {
    // The inner block releases the cache lock before the session map is touched. The shared
    // pointer keeps the entry alive from then on, whatever happens to the cache.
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
  // Read before the insertion below, which moves the pointer away.
  const std::uint32_t width = cached->width;
  const std::uint32_t height = cached->height;
  auto id = sessions_.insert(std::move(reservation), std::move(cached));
  if (!id) return std::move(id).error();
  logging::info(kEngineLogTarget, "started segmentation session " + *id +
                                      " from the cached image " + request.image_key);
  // The encoder time is 0 because no model ran, and the size is that of the cached image, not the
  // one in the request.
  return std::optional<StartResult>(StartResult{std::move(*id), 0, true, width, height});
}

// Handle and request are taken by value, so they live in the coroutine frame across every wait.
// The pool is a reference and must outlive the start.
asio::awaitable<SegResult<StartResult>> SegmentationEngine::start(EngineHandle self,
                                                                  runtime::BlockingPool& pool,
                                                                  StartRequest start_request) {
  if (auto refused = check_start_request(start_request)) co_return std::move(*refused);
  auto wait = self->read_models();
  auto models = co_await std::move(wait);  // held until the start ends
  if (!models) co_return std::move(models).error();
  auto set = loaded(*models);
  if (!set) co_return std::move(set).error();
  // Admission comes before the cache lookup and the model runs, so a start that gets no place does
  // no encoding.
  auto reservation = self->sessions_.admit();
  if (!reservation) co_return std::move(reservation).error();

  // An empty key skips the cache both here and after encoding, so such an image is reachable only
  // through its session.
  if (!start_request.image_key.empty()) {
    auto cached = self->start_from_cache(start_request, *reservation);
    if (!cached) co_return std::move(cached).error();
    if (*cached) co_return std::move(**cached);
  }

  // Pixels are certain to be present from here on: an empty key without them was refused by the
  // request check, and a cache miss without them returned an error. The encoding step relies on
  // this when it dereferences them.
  const auto started = EngineClock::now();
  const auto request = std::make_shared<const StartRequest>(std::move(start_request));
  auto encoding = encode_image(pool, **set, request);
  auto entry = co_await std::move(encoding);
  if (!entry) co_return std::move(entry).error();
  // Covers the whole of the encoding step: conversions, encoder, head and people detection, with
  // their waits for the pool and the models.
  const std::int64_t encoder_ms = whole_ms_since(started);
  // The place taken at admission is still held, so no second check is needed here.
  if (!request->image_key.empty()) {
    // The entry is copied into the cache as a shared pointer first, because the session insertion
    // below moves it away. Cache and session then share one image.
    auto cache = self->image_cache_.lock();
    if (!cache) co_return std::move(cache).error();
    (*cache)->insert(request->image_key, *entry);
  }
  auto id = self->sessions_.insert(std::move(*reservation), std::move(*entry));
  if (!id) co_return std::move(id).error();
  logging::info(kEngineLogTarget, "started segmentation session " + *id + " (" +
                                      std::to_string(request->width) + "x" +
                                      std::to_string(request->height) + ") in " +
                                      std::to_string(encoder_ms) + " ms");
  co_return StartResult{std::move(*id), encoder_ms, false, request->width, request->height};
}

}  // namespace orvane::cortex::service::segmentation
