#include "server/semantic/image_batch_worker.h"

#include "logging/logging.h"
#include "server/handler_failure.h"
#include "server/semantic/semantic_results.h"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

namespace orvane::cortex::server::semantic {
namespace {

using semantic::Clock;

// Each method among `jobs` once, in the order of their first job.
void add_methods(const std::vector<ImageEmbeddingJob>& jobs,
                 std::vector<std::string_view>& methods) {
  for (const auto& job : jobs) {
    if (std::find(methods.begin(), methods.end(), job.method) == methods.end()) {
      methods.push_back(job.method);
    }
  }
}

void log_failed_job(const std::vector<std::string_view>& methods, std::string_view failure) {
  for (const auto method : methods) {
    log_blocking_job_failure(failure, method, semantic::kSemanticLogTarget);
  }
}

void answer_all(std::vector<ImageEmbeddingJob>& jobs, const std::string& message) {
  for (auto& job : jobs) job.reply.send(grpc::Status(grpc::StatusCode::INTERNAL, message));
}

// `now` + `wait`, or the clock's end for a wait too long to add.
Clock::time_point deadline_after(Clock::time_point now, std::chrono::milliseconds wait) {
  if (wait >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + wait;
}

}  // namespace

void process_image_batch(service::embedding::SemanticEngine& engine,
                         std::vector<ImageEmbeddingJob> jobs) {
  const std::size_t n = jobs.size();
  std::vector<service::embedding::RgbImage> images;
  images.reserve(n);
  for (auto& job : jobs) images.push_back(std::move(job.image));
  logging::info(semantic::kSemanticLogTarget,
                fmt::format("[SemanticService]: processing image batch size={}", n));

  auto vectors = engine.embed_image_batch(images);
  images.clear();
  if (!vectors) {
    answer_all(jobs, "failed to embed image batch: " + vectors.error().message);
    return;
  }
  if (vectors->size() != n) {
    answer_all(jobs, fmt::format("batched image embedding count mismatch: expected {}, got {}", n,
                                 vectors->size()));
    return;
  }
  for (std::size_t k = 0; k < n; ++k) {
    auto& job = jobs[k];
    auto& vector = (*vectors)[k];
    if (auto fault = semantic::validate_embedding(vector)) {
      job.reply.send(grpc::Status(grpc::StatusCode::INTERNAL, *fault));
      continue;
    }
    ::semantic::EmbeddingResponse response;
    response.set_request_id(std::move(job.request_id));
    response.mutable_embedding()->Assign(vector.begin(), vector.end());
    response.set_dimension(static_cast<std::uint32_t>(vector.size()));
    response.set_model_name(job.model_name.empty() ? engine.model_id() : std::move(job.model_name));
    response.set_elapsed_ms(semantic::elapsed_ms(job.started_at));
    job.reply.send(std::move(response));
  }
}

ImageBatchRunner::ImageBatchRunner(runtime::BlockingPool& pool,
                                   std::shared_ptr<service::embedding::SemanticEngine> engine)
    : pool_(pool), engine_(std::move(engine)) {}

void ImageBatchRunner::hand_off(std::vector<ImageEmbeddingJob> batch) {
  {
    std::lock_guard lock(mutex_);
    try {
      waiting_.push_back(std::move(batch));
    } catch (const std::exception&) {
      return;  // dropped with `batch`, after the lock
    }
    if (running_) return;
    running_ = true;
  }
  // Unlocked: a pool that has shut down runs the job at once, cancelled.
  try {
    pool_.submit([self = shared_from_this()](bool cancelled) {
      if (cancelled) {
        self->drop_waiting(runtime::BlockingJobCancelled().what());
      } else {
        self->run_waiting();
      }
    });
  } catch (const std::exception& e) {
    drop_waiting(e.what());
  }
}

void ImageBatchRunner::run_waiting() {
  for (;;) {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        running_ = false;
        return;
      }
      batch = std::move(waiting_.front());
      waiting_.pop_front();
    }
    std::vector<std::string_view> methods;
    add_methods(batch, methods);
    // The jobs not yet answered close unanswered: their callers report a dropped response.
    try {
      process_image_batch(*engine_, std::move(batch));
    } catch (const std::exception& e) {
      log_failed_job(methods, e.what());
    } catch (...) {
      log_failed_job(methods, "the job ended abnormally");
    }
  }
}

void ImageBatchRunner::drop_waiting(std::string_view failure) {
  std::deque<Batch> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
    running_ = false;
  }
  std::vector<std::string_view> methods;
  for (const auto& batch : dropped) add_methods(batch, methods);
  log_failed_job(methods, failure);
}

asio::awaitable<void> image_batch_worker(ImageJobReceiver jobs, std::size_t batch_cap,
                                         std::chrono::milliseconds batch_wait,
                                         std::shared_ptr<ImageBatchRunner> runner) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto next_job = jobs.receive();
    auto first = co_await std::move(next_job);
    if (!first) co_return;
    const auto deadline = deadline_after(Clock::now(), batch_wait);
    std::vector<ImageEmbeddingJob> batch;
    batch.push_back(std::move(*first));

    while (batch.size() < batch_cap && Clock::now() < deadline) {
      if (auto next = jobs.try_receive()) {
        batch.push_back(std::move(*next));
        continue;
      }
      if (jobs.is_closed()) break;
      timer.expires_at(deadline);
      // Named first: g++ 12 mishandles temporaries that live across a co_await.
      auto job_ready = jobs.async_wait_ready(asio::experimental::as_tuple(asio::use_awaitable));
      auto time_up = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto either = std::move(job_ready) || std::move(time_up);
      auto woken = co_await std::move(either);
      if (woken.index() == 1) break;  // the batch wait has passed
    }
    runner->hand_off(std::move(batch));
  }
}

}  // namespace orvane::cortex::server::semantic
