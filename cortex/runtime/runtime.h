#pragma once

// The service's asynchronous runtime: one io_context run by one thread per logical processor
// for timers and continuations, and the elastic pool for blocking work.

#include "runtime/blocking_pool.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::cortex::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per logical processor
  std::size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads;
  std::chrono::milliseconds blocking_keep_alive = BlockingPool::kDefaultKeepAlive;
};

class Runtime {
 public:
  // Throws std::system_error when a worker thread cannot be started.
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() { return context_; }
  asio::io_context::executor_type executor() { return context_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `task` on the calling thread until it completes and returns its result (or rethrows
  // its failure). What it spawns on executor() runs on the worker threads.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    asio::io_context local;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(local, std::move(task), [&](std::exception_ptr e) { failure = e; });
      local.run();
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<T> result;
      asio::co_spawn(
          local, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
          [&](std::exception_ptr e) { failure = e; });
      local.run();
      if (failure) std::rethrow_exception(failure);
      return std::move(*result);
    }
  }

  // Stops the workers, cancels queued blocking jobs, waits for running ones. Idempotent.
  void shutdown();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool pool_;
  std::vector<std::thread> workers_;
};

}  // namespace orvane::cortex::runtime
