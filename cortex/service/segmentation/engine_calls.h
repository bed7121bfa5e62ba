#pragma once

// The engine's operations as the handlers run them: the request's own checks first, then the
// wait for the model set, which holds no thread (a load may keep it for as long as reading
// the models takes), and only then the blocking pool, which receives the held model set and
// lets it go when the job ends. Status needs no pool: under the model set it only counts.
//
// A job that ends abnormally or never runs fails with "segmentation task stopped: {reason}".
// A decode waits the same way for the decoder, which all sessions share (prompt_decode.cpp).

#include "runtime/blocking_pool.h"
#include "service/segmentation/segmentation_engine.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace orvane::cortex::service::segmentation {

using EngineHandle = std::shared_ptr<SegmentationEngine>;

// `job` on the blocking pool; a job that ends abnormally or never runs is an internal failure.
template <typename Job>
asio::awaitable<std::invoke_result_t<Job&>> on_pool(runtime::BlockingPool& pool, Job job) {
  auto task = runtime::run_blocking(pool, std::move(job));
  auto outcome = co_await std::move(task);
  if (!outcome) co_return internal_error("segmentation task stopped: " + outcome.error());
  co_return std::move(*outcome);
}

asio::awaitable<SegResult<void>> load_model_set(EngineHandle engine, runtime::BlockingPool& pool,
                                                std::string directory, std::string device);
asio::awaitable<SegResult<void>> unload_models(EngineHandle engine, runtime::BlockingPool& pool);
asio::awaitable<SegResult<SegmentationStatus>> segmentation_status(EngineHandle engine);
asio::awaitable<SegResult<StartResult>> start_session(EngineHandle engine,
                                                      runtime::BlockingPool& pool,
                                                      StartRequest request);
asio::awaitable<SegResult<DecodeResult>> decode_prompt(EngineHandle engine,
                                                       runtime::BlockingPool& pool,
                                                       std::string session_id,
                                                       SegmentationPrompt prompt);
asio::awaitable<SegResult<TaskOutcome>> run_task(EngineHandle engine, runtime::BlockingPool& pool,
                                                 std::string session_id, TaskMask task,
                                                 std::optional<std::uint32_t> person_index);

}  // namespace orvane::cortex::service::segmentation
