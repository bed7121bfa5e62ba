#include "engine_sweeper.h"

#include "runtime/periodic.h"

namespace orvane::cortex {

// Not a coroutine itself: the job is handed over as an ordinary argument, not as a temporary
// inside a co_await expression.
asio::awaitable<void> engine_sweeper(std::shared_ptr<service::embedding::SemanticEngine> engine,
                                     runtime::BlockingPool& pool,
                                     std::chrono::steady_clock::duration period) {
  return runtime::run_periodic_blocking(
      pool, period, [engine = std::move(engine)] { engine->unload_idle_encoders(); });
}

}  // namespace orvane::cortex
