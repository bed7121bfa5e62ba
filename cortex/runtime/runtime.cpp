/*
 * Worker threads run one shared io_context, which the work guard keeps from returning when it has
 * nothing to do. Shutdown joins those workers before it shuts down the blocking pool.
 */
#include "runtime/runtime.h"

namespace orvane::cortex::runtime {

namespace {

std::size_t default_worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(context_)),
      pool_(options.max_blocking_threads, options.blocking_keep_alive) {
  const std::size_t count = options.worker_threads == 0 ? default_worker_count() : options.worker_threads;
  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { context_.run(); });
  } catch (...) {
    // No destructor runs after a throwing constructor, and destroying a joinable std::thread
    // terminates the process.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  pool_.shutdown();
}

}  // namespace orvane::cortex::runtime
