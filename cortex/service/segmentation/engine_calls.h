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

// Waits for `lock` (a model's), then runs `run` on the model on the pool. The lock is let go
// as soon as the run ends; a run that throws leaves it poisoned. A failed run is an internal
// error with its chain.
template <typename Model, typename Run>
auto run_model(runtime::BlockingPool& pool, NamedSharedLock<std::unique_ptr<Model>>& lock, Run run)
    -> asio::awaitable<SegResult<typename std::invoke_result_t<Run&, Model&>::value_type>> {
  using Value = typename std::invoke_result_t<Run&, Model&>::value_type;
  auto wait = lock.write();
  auto model = co_await std::move(wait);
  if (!model) co_return std::move(model).error();
  auto job = [model = std::move(*model), run = std::move(run)]() mutable -> SegResult<Value> {
    auto result = [&] {
      auto held = std::move(model);
      const auto poison_on_throw = held.poison_on_throw();
      return run(**held);
    }();
    if (!result) return segmentation_error(SegmentationErrorKind::Internal, result.error());
    return std::move(*result);
  };
  auto running = on_pool(pool, std::move(job));
  co_return co_await std::move(running);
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
