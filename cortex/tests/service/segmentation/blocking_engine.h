#pragma once

// The engine's operations as the handlers run them (engine_calls.h), each awaited to its end
// on the calling thread, so the engine tests read as plain calls while going through the
// same lock waits and pool jobs as the service.

#include "runtime/runtime.h"
#include "service/segmentation/engine_calls.h"
#include "service/segmentation/segmentation_engine.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::cortex::service::segmentation::testing {

class BlockingEngine {
 public:
  explicit BlockingEngine(std::shared_ptr<const SegmentationBackend> backend,
                          SessionMap::IdSource session_ids = {})
      : engine_(std::make_shared<SegmentationEngine>(std::move(backend), std::move(session_ids))) {}

  SegResult<void> load_model_set(std::string_view directory, std::string_view device) {
    return runtime_.block_on(segmentation::load_model_set(
        engine_, runtime_.blocking_pool(), std::string(directory), std::string(device)));
  }
  SegResult<void> unload_models() {
    return runtime_.block_on(segmentation::unload_models(engine_, runtime_.blocking_pool()));
  }
  SegResult<SegmentationStatus> segmentation_status() {
    return runtime_.block_on(segmentation::segmentation_status(engine_));
  }
  SegResult<StartResult> start_session(StartRequest request) {
    return runtime_.block_on(
        segmentation::start_session(engine_, runtime_.blocking_pool(), std::move(request)));
  }
  SegResult<DecodeResult> decode_prompt(std::string_view session_id, SegmentationPrompt prompt) {
    return runtime_.block_on(segmentation::decode_prompt(
        engine_, runtime_.blocking_pool(), std::string(session_id), std::move(prompt)));
  }
  SegResult<TaskOutcome> run_task(std::string_view session_id, TaskMask task,
                                  std::optional<std::uint32_t> person_index) {
    return runtime_.block_on(segmentation::run_task(engine_, runtime_.blocking_pool(),
                                                    std::string(session_id), task, person_index));
  }
  SegResult<bool> end_session(std::string_view session_id) {
    return engine_->end_session(session_id);
  }
  SegResult<std::shared_ptr<ImageEntry>> get_session(std::string_view session_id) {
    return engine_->get_session(session_id);
  }

  SegmentationEngine& engine() { return *engine_; }
  const std::shared_ptr<SegmentationEngine>& handle() const { return engine_; }
  runtime::Runtime& runtime() { return runtime_; }

 private:
  // The pool's jobs capture the engine, so the runtime (which joins them) goes first.
  std::shared_ptr<SegmentationEngine> engine_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 1}};
};

}  // namespace orvane::cortex::service::segmentation::testing
