#pragma once

// The pool for blocking work (model inference, hashing, file work): threads are started when
// a job finds none idle, up to a cap, and leave after sitting idle for a while. Jobs beyond
// the cap wait in order. Nothing blocking runs on the io_context's threads.

#include "base/expected.h"
#include "runtime/unique_function.h"

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/wait_queue.h"

namespace orvane::cortex::runtime {

// The failure of a job that never ran because the pool shut down first.
class BlockingJobCancelled : public std::runtime_error {
 public:
  BlockingJobCancelled() : std::runtime_error("blocking job cancelled: the pool shut down") {}
};

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

  // A job runs once with `cancelled` false, or, when the pool shuts down before it starts,
  // once with `cancelled` true.
  using Job = UniqueFunction<void(bool cancelled)>;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues the job. Throws std::system_error when no thread can be started and none exists.
  void submit(Job job);

  // Cancels the jobs not yet started, waits for the running ones and joins every thread.
  void shutdown();

  std::size_t thread_count() const;
  std::size_t idle_count() const;
  std::size_t queued_count() const;
  std::size_t max_threads() const { return max_threads_; }

 private:
  using ThreadList = std::list<std::thread>;

  void worker(ThreadList::iterator self);
  void join_finished(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  ThreadList threads_;
  std::vector<std::thread> finished_;  // left after idling; joined by the next caller
  std::size_t idle_ = 0;               // threads waiting for work, not yet claimed
  std::size_t notified_ = 0;           // wake-ups handed out to idle threads
  bool shutdown_ = false;
};

namespace detail {

// Posts the handler with its arguments to the handler's associated executor.
template <typename Executor, typename Handler, typename... Args>
void post_completion(Executor& executor, Handler& handler, Args... args) {
  asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
    std::move(handler)(std::move(args)...);
  });
}

template <typename Handler>
auto tracked_executor(const Handler& handler) {
  return asio::prefer(asio::get_associated_executor(handler),
                      asio::execution::outstanding_work.tracked);
}

}  // namespace detail

// Runs `f` on the pool; the handler receives (exception_ptr, result), or (exception_ptr) for
// a job without a result, on the handler's own executor. A job that throws completes with its
// exception, one cancelled by shutdown with BlockingJobCancelled (and a default result: the
// result type must be default-constructible; run_blocking has no such need). Handlers use
// run_blocking..
template <typename F, typename CompletionToken>
auto spawn_blocking(BlockingPool& pool, F f, CompletionToken&& token) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<CompletionToken, void(std::exception_ptr)>(
        [&pool](auto handler, F fn) {
          auto executor = detail::tracked_executor(handler);
          pool.submit([fn = std::move(fn), handler = std::move(handler),
                       executor = std::move(executor)](bool cancelled) mutable {
            std::exception_ptr failure;
            if (cancelled) {
              failure = std::make_exception_ptr(BlockingJobCancelled());
            } else {
              try {
                fn();
              } catch (...) {
                failure = std::current_exception();
              }
            }
            detail::post_completion(executor, handler, failure);
          });
        },
        token, std::move(f));
  } else {
    return asio::async_initiate<CompletionToken, void(std::exception_ptr, R)>(
        [&pool](auto handler, F fn) {
          auto executor = detail::tracked_executor(handler);
          pool.submit([fn = std::move(fn), handler = std::move(handler),
                       executor = std::move(executor)](bool cancelled) mutable {
            std::exception_ptr failure;
            R result{};
            if (cancelled) {
              failure = std::make_exception_ptr(BlockingJobCancelled());
            } else {
              try {
                result = fn();
              } catch (...) {
                failure = std::current_exception();
              }
            }
            detail::post_completion(executor, handler, failure, std::move(result));
          });
        },
        token, std::move(f));
  }
}

// The one way handlers run blocking work: awaiting `run_blocking(pool, job)` gives the job's
// value, or the text of its failure (the exception's what(); "blocking job cancelled: the
// pool shut down" when the pool shut down first; "the job ended abnormally" for anything
// that is not a std::exception). Nothing is rethrown.
//
// g++ 12 and co_await: g++ 12 mishandles temporaries of a co_await expression that live
// across the suspension (it may destroy them twice, or destroy them when they were never
// built, when the frame is destroyed while suspended, as at runtime shutdown). So every
// awaited task is built in a statement of its own and then awaited by name:
//
//   auto task = runtime::run_blocking(pool, std::move(job));
//   auto result = co_await std::move(task);
//
// never `co_await run_blocking(pool, [..] { .. })` with the job built inside the expression.
template <typename F>
using BlockingResult = base::Expected<std::invoke_result_t<F&>, std::string>;

template <typename F>
asio::awaitable<BlockingResult<F>> run_blocking(BlockingPool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  std::string failure;
  try {
    if constexpr (std::is_void_v<R>) {
      auto task = spawn_blocking(pool, std::move(job), asio::use_awaitable);
      co_await std::move(task);
      co_return BlockingResult<F>();
    } else {
      // In an optional, so results without a default value pass through spawn_blocking.
      auto wrapped = [job = std::move(job)]() mutable { return std::optional<R>(job()); };
      auto task = spawn_blocking(pool, std::move(wrapped), asio::use_awaitable);
      auto value = co_await std::move(task);
      co_return BlockingResult<F>(std::move(*value));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the job ended abnormally";
  }
  co_return base::unexpected(std::move(failure));
}

}  // namespace orvane::cortex::runtime
