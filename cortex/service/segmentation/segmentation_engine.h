#pragma once

// The one object behind the segmentation service: the loaded model set, the open sessions and
// the image embedding cache. Built empty at start-up; the model directory and device arrive
// with each load request.
//
// Lock order: the model-set lock first (held for reading by every start, decode and task, for
// writing by load and unload, and awaited, never waited for on a thread); beneath it one result
// slot of an image entry; beneath that one model lock. The session and cache locks are held alone,
// only for a map operation.

#include "runtime/async_rw_lock.h"
#include "runtime/blocking_pool.h"
#include "service/segmentation/image_embedding_cache.h"
#include "service/segmentation/mask_selection.h"
#include "service/segmentation/model_set.h"
#include "service/segmentation/named_lock.h"
#include "service/segmentation/prompt.h"
#include "service/segmentation/s3od.h"
#include "service/segmentation/segmentation_error.h"
#include "service/segmentation/segmentation_models.h"
#include "service/segmentation/session_map.h"
#include "service/segmentation/task_masks.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::segmentation {

inline constexpr std::string_view kModelSetId = "orvane-ai-mask-v1";
inline constexpr std::size_t kImageKeyLimit = 256;
inline constexpr std::uint32_t kImageLongEdgeLimit = 4096;

struct SegmentationStatus {
  bool loaded = false;
  std::string model_set_id{kModelSetId};
  std::string directory;
  std::string device;
  std::string backend;
  std::vector<ModelResidency> models;
  std::uint32_t session_count = 0;
  std::uint32_t cached_image_count = 0;
};

// Pixels are absent only when width, height and the byte count are all 0.
struct StartRequest {
  std::string image_key;
  std::optional<std::string> pixels;  // row-major RGB8
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct StartResult {
  std::string session_id;
  std::int64_t encoder_ms = 0;  // encoder, head and people detection; 0 from the cache
  bool from_cache = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class SegmentationEngine {
 public:
  using ModelSetLock = NamedSharedLock<std::unique_ptr<ModelSet>>;
  using ModelsRead = ModelSetLock::ReadGuard;
  using ModelsWrite = ModelSetLock::WriteGuard;

  // What a load has settled before it takes the model set: the directory as the request gave
  // it, checked to be absolute, and the device it names, open, with its label.
  struct LoadTarget {
    std::string directory;
    std::unique_ptr<SegmentationDevice> device;
    std::string label;
  };

  explicit SegmentationEngine(std::shared_ptr<const SegmentationBackend> backend,
                              SessionMap::IdSource session_ids = {});

  // Run on the blocking pool right after each load has taken the model set for writing;
  // test builds of the program use it to hold a load. Set before the engine is shared.
  void set_load_pause(std::function<void()> pause) { load_pause_ = std::move(pause); }

  // The model set, waited for without holding a thread; fails with "segmentation model set
  // lock poisoned" once a load has failed by an exception while holding it.
  asio::awaitable<SegResult<ModelsRead>> read_models() { return model_set_.read(); }
  asio::awaitable<SegResult<ModelsWrite>> write_models() { return model_set_.write(); }
  // Tests look at who waits for the model set through it.
  const runtime::AsyncRwLock& model_set_queue() const { return model_set_.queue(); }

  // The checks and the device of a load, before it takes the model set.
  SegResult<LoadTarget> open_load_target(std::string_view directory, std::string_view device) const;

  // The operations below run with the model set already held, as their first argument says,
  // and the long ones on the blocking pool (engine_calls.h puts the two together).

  // A repeated load of the same directory on the same device changes nothing. Any other load
  // ends every session and empties the cache before the new files are read; from then on a
  // failure leaves nothing loaded. A throw out of it poisons the model set.
  SegResult<void> load_under(ModelsWrite models, LoadTarget target);
  // Ends every session, empties the cache, drops the models. Idempotent.
  SegResult<void> unload_under(ModelsWrite models);
  // Takes only the session and cache locks, briefly: fit for the request task.
  SegResult<SegmentationStatus> status_under(const ModelsRead& models);
  SegResult<void> clear_sessions_and_cache();

  // The request's own faults, found before anything is locked.
  static std::optional<SegmentationError> check_start_request(const StartRequest& request);
  // Holds the model set for reading until it ends.
  static asio::awaitable<SegResult<StartResult>> start(std::shared_ptr<SegmentationEngine> self,
                                                       runtime::BlockingPool& pool,
                                                       StartRequest request);
  // Works loaded or not, without the model set; false when there was no such session.
  SegResult<bool> end_session(std::string_view session_id);
  SegResult<std::shared_ptr<ImageEntry>> get_session(std::string_view session_id);

  // Each model result is computed once per image and kept in the image entry for every
  // session on it; `model_ms` is 0 when nothing ran. Holds the model set for reading until
  // it ends.
  static asio::awaitable<SegResult<TaskOutcome>> run_task(
      std::shared_ptr<SegmentationEngine> self, runtime::BlockingPool& pool, std::string session_id,
      TaskMask task, std::optional<std::uint32_t> person_index);

  // The subject model on `image`, under its lock, logged with its time. The conversions and
  // the run go to the pool; the wait for the model holds no thread.
  static asio::awaitable<SegResult<std::shared_ptr<const S3odResult>>> run_s3od(
      runtime::BlockingPool& pool, ModelSet& models, std::shared_ptr<const Rgb8Image> image);

  // The loaded model set under the read hold, or "segmentation models are not loaded".
  static SegResult<ModelSet*> loaded(const ModelsRead& models);

 private:
  // A session on the cached entry of the request's key, nothing on a miss with pixels.
  SegResult<std::optional<StartResult>> start_from_cache(const StartRequest& request,
                                                         SessionMap::Reservation& reservation);

  // Tests reach the session and cache locks through it to leave them poisoned, as a holder
  // failing inside a map operation would; nothing else names it.
  friend struct EngineLockAccess;

  std::shared_ptr<const SegmentationBackend> backend_;
  std::function<void()> load_pause_;
  ModelSetLock model_set_{"model set"};
  SessionMap sessions_;
  NamedLock<ImageEmbeddingCache> image_cache_{"cache"};
};

}  // namespace orvane::cortex::service::segmentation
