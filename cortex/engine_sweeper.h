#pragma once

// Keeps the semantic engine's encoders trimmed while the service runs: every period (5 s),
// first at once, the engine's idle-unload runs as one job on the blocking pool. Nothing is
// logged; a failed run is discarded and the next tick runs again.

#include "runtime/blocking_pool.h"
#include "service/embedding/embedding.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace orvane::cortex {

inline constexpr std::chrono::seconds kEngineSweepPeriod{5};

asio::awaitable<void> engine_sweeper(
    std::shared_ptr<service::embedding::SemanticEngine> engine, runtime::BlockingPool& pool,
    std::chrono::steady_clock::duration period = kEngineSweepPeriod);

}  // namespace orvane::cortex
