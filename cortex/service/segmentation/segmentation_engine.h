#pragma once

// The one object behind the segmentation service: the loaded model set, the open sessions and
// the image embedding cache. Built empty at start-up; the model directory and device arrive
// with each load request.
//
// Lock order: the model-set lock first (held for reading by every start, decode and task, for
// writing by load and unload); beneath it one result slot of an image entry; beneath that one
// model lock. The session and cache locks are held alone, only for a map operation.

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

#include <cstdint>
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
  explicit SegmentationEngine(std::shared_ptr<const SegmentationBackend> backend,
                              SessionMap::IdSource session_ids = {});

  // A repeated load of the same directory on the same device changes nothing. Any other load
  // ends every session and empties the cache before the new files are read; from then on a
  // failure leaves nothing loaded.
  SegResult<void> load_model_set(std::string_view directory, std::string_view device);
  // Ends every session, empties the cache, drops the models. Idempotent.
  SegResult<void> unload_models();
  SegResult<SegmentationStatus> segmentation_status();
  SegResult<void> clear_sessions_and_cache();

  SegResult<StartResult> start_session(StartRequest request);
  // Works loaded or not; false when there was no such session.
  SegResult<bool> end_session(std::string_view session_id);
  SegResult<std::shared_ptr<ImageEntry>> get_session(std::string_view session_id);

  // The prompt is checked before anything is locked; only the decoder run itself waits for
  // the decoder, so decodes of all sessions run one at a time there.
  SegResult<DecodeResult> decode_prompt(std::string_view session_id, SegmentationPrompt prompt);

  // Each model result is computed once per image and kept in the image entry for every
  // session on it; `model_ms` is 0 when nothing ran.
  SegResult<TaskOutcome> run_task(std::string_view session_id, TaskMask task,
                                  std::optional<std::uint32_t> person_index);

  // The subject model on `image`, under its lock, logged with its time.
  static SegResult<std::shared_ptr<const S3odResult>> run_s3od(ModelSet& models,
                                                               const Rgb8Image& image);

 private:
  // The read hold of a loaded model set, or why there is none.
  using ModelSetLock = NamedSharedLock<std::unique_ptr<ModelSet>>;
  SegResult<ModelSetLock::ReadGuard> loaded_models();

  // A session on the cached entry of the request's key, nothing on a miss with pixels.
  SegResult<std::optional<StartResult>> start_from_cache(const StartRequest& request,
                                                         SessionMap::Reservation& reservation);

  // Tests reach the session and cache locks through it to leave them poisoned, as a holder
  // failing inside a map operation would; nothing else names it.
  friend struct EngineLockAccess;

  std::shared_ptr<const SegmentationBackend> backend_;
  ModelSetLock model_set_{"model set"};
  SessionMap sessions_;
  NamedLock<ImageEmbeddingCache> image_cache_{"cache"};
};

}  // namespace orvane::cortex::service::segmentation
