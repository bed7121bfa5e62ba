/*
 * Runs the engine's operations as coroutines. Loading and unloading await the model set for
 * writing, then move it into a job on the blocking pool; status awaits it for reading and answers
 * in place. Starting a session and running a task are handed straight to the engine. The pool is
 * taken by reference, so it must outlive the awaitables.
 */
#include "service/segmentation/engine_calls.h"

#include <type_traits>
#include <utility>

namespace orvane::cortex::service::segmentation {

asio::awaitable<SegResult<void>> load_model_set(EngineHandle engine, runtime::BlockingPool& pool,
                                                std::string directory, std::string device) {
  // Opened before the wait, so a target that cannot be opened fails at once instead of queueing
  // for the model set.
  auto target = engine->open_load_target(directory, device);
  if (!target) co_return std::move(target).error();
  auto wait = engine->write_models();
  auto models = co_await std::move(wait);
  if (!models) co_return std::move(models).error();
  // The job shares ownership of the engine, which therefore lives until the job is done. It is
  // mutable and can run only once, since it moves the models and the target out of itself.
  auto job = [engine, models = std::move(*models), target = std::move(*target)]() mutable {
    return engine->load_under(std::move(models), std::move(target));
  };
  auto running = on_pool(pool, std::move(job));
  co_return co_await std::move(running);
}

asio::awaitable<SegResult<void>> unload_models(EngineHandle engine, runtime::BlockingPool& pool) {
  auto wait = engine->write_models();
  auto models = co_await std::move(wait);
  if (!models) co_return std::move(models).error();
  // Dropping the models frees their sessions, which is file and memory work: the pool's.
  auto job = [engine, models = std::move(*models)]() mutable {
    return engine->unload_under(std::move(models));
  };
  auto running = on_pool(pool, std::move(job));
  co_return co_await std::move(running);
}

asio::awaitable<SegResult<SegmentationStatus>> segmentation_status(EngineHandle engine) {
  auto wait = engine->read_models();
  auto models = co_await std::move(wait);
  if (!models) co_return std::move(models).error();
  // `models` stays held until the status has been built, so the set cannot be let go halfway
  // through.
  co_return engine->status_under(*models);
}

// A plain function, not a coroutine: it returns the engine's own awaitable, with the arguments
// moved into it.
asio::awaitable<SegResult<StartResult>> start_session(EngineHandle engine,
                                                      runtime::BlockingPool& pool,
                                                      StartRequest request) {
  return SegmentationEngine::start(std::move(engine), pool, std::move(request));
}

asio::awaitable<SegResult<TaskOutcome>> run_task(EngineHandle engine, runtime::BlockingPool& pool,
                                                 std::string session_id, TaskMask task,
                                                 std::optional<std::uint32_t> person_index) {
  return SegmentationEngine::run_task(std::move(engine), pool, std::move(session_id), task,
                                      person_index);
}

}  // namespace orvane::cortex::service::segmentation
