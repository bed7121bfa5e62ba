/*
 * Gathers single image jobs into batches, runs them through the embedding engine and answers each
 * job separately. image_batch_worker collects jobs up to a cap or a deadline and passes them to
 * ImageBatchRunner, which queues batches under mutex_ and uses running_ to keep a single turn
 * going. A turn waits as a coroutine for the engine, the encoder and a job slot, then works
 * through several batches on a pool thread. ImageQueueRoom separately bounds the images and bytes
 * that wait; a job's place is given back at the latest when its batch is about to be embedded.
 */
#include "server/semantic/image_batch_worker.h"

#include "logging/logging.h"
#include "server/handler_failure.h"
#include "server/semantic/semantic_results.h"
#include "service/embedding/encoder_residency.h"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace orvane::cortex::server::semantic {
namespace {

using semantic::Clock;

// Each method among `jobs` once, in the order of their first job.
void add_methods(const std::vector<ImageEmbeddingJob>& jobs,
                 std::vector<std::string_view>& methods) {
  // The list may already hold methods from earlier batches, as in drop_waiting, and these are not
  // repeated. run_waiting uses the views after the jobs have been moved away, so job.method must
  // refer to text that outlives its job.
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

// Moves the jobs whose clients have left out of `jobs` into `departed`.
void take_departed(std::vector<ImageEmbeddingJob>& jobs, std::vector<ImageEmbeddingJob>& departed) {
  // The partition is stable, so the remaining jobs keep their order of arrival. It asks about each
  // job once, so a client that leaves midway cannot put its job on both sides.
  const auto staying = std::stable_partition(
      jobs.begin(), jobs.end(), [](const ImageEmbeddingJob& job) { return !job.gone.signalled(); });
  departed.insert(departed.end(), std::make_move_iterator(staying),
                  std::make_move_iterator(jobs.end()));
  jobs.erase(staying, jobs.end());
}

void log_departed(std::size_t departed) {
  if (departed == 0) return;
  logging::info(semantic::kSemanticLogTarget,
                fmt::format("[SemanticService]: dropped {} image(s) whose client left", departed));
}

// `now` + `wait`, or the clock's end for a wait too long to add.
Clock::time_point deadline_after(Clock::time_point now, std::chrono::milliseconds wait) {
  // The wait is compared with the time left on the clock before anything is added, because the sum
  // itself could overflow. A wait of milliseconds::max() therefore gives the clock's end.
  if (wait >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + wait;
}

}  // namespace

// The counters sit behind a shared pointer so that a place can still be given back after its
// ImageQueueRoom is gone. Both counts are read and changed only under the mutex.
struct ImageQueueState {
  ImageQueueState(std::size_t max_images, std::size_t max_bytes)
      : max_images(max_images), max_bytes(max_bytes) {}
  const std::size_t max_images;
  const std::size_t max_bytes;
  std::mutex mutex;
  std::size_t images = 0;
  std::size_t bytes = 0;
};

// Shared by a Place and its givers: whichever comes first gives it back.
struct ImageQueuePlace {
  ImageQueuePlace(std::shared_ptr<ImageQueueState> room, std::size_t bytes)
      : room(std::move(room)), bytes(bytes) {}

  void give_back() {
    std::lock_guard lock(room->mutex);
    // The flag is tested under the room's mutex, so two threads giving back the same place
    // subtract it once; a second subtraction could wrap the unsigned counts.
    if (given_back) return;
    given_back = true;
    room->images -= 1;
    room->bytes -= bytes;
  }

  const std::shared_ptr<ImageQueueState> room;
  const std::size_t bytes;
  bool given_back = false;  // under room->mutex
};

ImageQueueRoom::Place& ImageQueueRoom::Place::operator=(Place&& other) noexcept {
  // The place held so far is given back before the new one is taken over. Without the test,
  // assigning a place to itself would release it.
  if (this != &other) {
    release();
    place_ = std::move(other.place_);
  }
  return *this;
}

void ImageQueueRoom::Place::release() {
  // Moving the pointer out first leaves this Place empty, so a repeated release does nothing.
  if (auto place = std::move(place_)) place->give_back();
}

std::function<void()> ImageQueueRoom::Place::giver() const {
  // The callback shares the place record rather than pointing at this Place, so it still works
  // once the Place has been moved or destroyed.
  return [place = place_] {
    if (place) place->give_back();
  };
}

ImageQueueRoom::ImageQueueRoom(std::size_t images, std::size_t bytes)
    : state_(std::make_shared<ImageQueueState>(images, bytes)) {}

std::optional<ImageQueueRoom::Place> ImageQueueRoom::take(std::size_t bytes) const {
  std::lock_guard lock(state_->mutex);
  // Subtracting from the limit avoids the overflow that adding bytes could cause. With a limit of
  // 100 and 70 taken, 30 more fit and 31 are refused; an image larger than the whole limit is
  // refused even when nothing waits.
  if (state_->images >= state_->max_images || bytes > state_->max_bytes - state_->bytes) {
    return std::nullopt;
  }
  state_->images += 1;
  state_->bytes += bytes;
  return Place(std::make_shared<ImageQueuePlace>(state_, bytes));
}

std::size_t ImageQueueRoom::waiting_images() const {
  std::lock_guard lock(state_->mutex);
  return state_->images;
}

std::size_t ImageQueueRoom::waiting_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

namespace {

// The answers of one batch's engine call, sent from wherever this runs.
struct BatchAnswers {
  std::vector<ImageEmbeddingJob> jobs;
  base::Result<std::vector<service::embedding::Embedding>> vectors;
  std::shared_ptr<service::embedding::SemanticEngine> engine;  // its model id names the answers

  void send() {
    const std::size_t n = jobs.size();
    if (!vectors) {
      answer_all(jobs, "failed to embed image batch: " + vectors.error().message);
      return;
    }
    // Answers are paired with jobs by position, so a wrong count fails the whole batch rather than
    // give a caller another image's vector.
    if (vectors->size() != n) {
      answer_all(jobs, fmt::format("batched image embedding count mismatch: expected {}, got {}", n,
                                   vectors->size()));
      return;
    }
    for (std::size_t k = 0; k < n; ++k) {
      auto& job = jobs[k];
      auto& vector = (*vectors)[k];
      // A faulty vector fails its own job only; the rest of the batch is still answered.
      if (auto fault = semantic::validate_embedding(vector)) {
        job.reply.send(grpc::Status(grpc::StatusCode::INTERNAL, *fault));
        continue;
      }
      ::semantic::EmbeddingResponse response;
      response.set_request_id(std::move(job.request_id));
      response.mutable_embedding()->Assign(vector.begin(), vector.end());
      response.set_dimension(static_cast<std::uint32_t>(vector.size()));
      response.set_model_name(job.model_name.empty() ? engine->model_id()
                                                     : std::move(job.model_name));
      response.set_elapsed_ms(semantic::elapsed_ms(job.started_at));
      job.reply.send(std::move(response));
    }
  }
};

// The engine call for the batch's jobs whose clients are still there, under `hold` (entered on
// this thread for the call); nothing when no job is left.
std::optional<BatchAnswers> embed_batch(std::shared_ptr<service::embedding::SemanticEngine> engine,
                                        std::vector<ImageEmbeddingJob> jobs,
                                        runtime::AsyncRwLock::Hold& hold) {
  // The places are released before the engine runs, so new images can queue during the call.
  // Departed clients are sorted out again here because they may have left while the batch waited
  // for its turn.
  for (auto& job : jobs) job.place.release();
  std::vector<ImageEmbeddingJob> departed;
  take_departed(jobs, departed);
  log_departed(departed.size());
  if (jobs.empty()) return std::nullopt;
  std::vector<service::embedding::RgbImage> images;
  images.reserve(jobs.size());
  // Images leave their jobs in order, so vector k belongs to job k, and the jobs keep what the
  // answer needs.
  for (auto& job : jobs) images.push_back(std::move(job.image));
  logging::info(semantic::kSemanticLogTarget,
                fmt::format("[SemanticService]: processing image batch size={}", jobs.size()));
  service::embedding::EnteredEncoderHold entered(hold);
  auto vectors = engine->embed_image_batch(images);
  return BatchAnswers{std::move(jobs), std::move(vectors), std::move(engine)};
}

}  // namespace

ImageBatchRunner::ImageBatchRunner(asio::any_io_executor executor, runtime::BlockingPool& pool,
                                   std::shared_ptr<service::embedding::SemanticEngine> engine,
                                   runtime::JobSlots slots)
    : strand_(asio::make_strand(executor)),
      pool_(pool),
      engine_(std::move(engine)),
      slots_(std::move(slots)) {}

void ImageBatchRunner::hand_off(std::vector<ImageEmbeddingJob> batch) {
  // Dropped after the lock. Sorted out under it: a client that leaves after the sorting finds
  // its image among the waiting ones.
  std::vector<ImageEmbeddingJob> departed;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    try {
      take_departed(batch, departed);
      if (!batch.empty()) waiting_.push_back(std::move(batch));
    } catch (const std::exception&) {
      return;  // dropped with `batch`, after the lock
    }
    // running_ is set under the lock that guards the queue, so two callers cannot both start a
    // turn. If a turn is already running, it will find the batch pushed here.
    start = !waiting_.empty() && !running_;
    if (start) running_ = true;
  }
  log_departed(departed.size());
  if (start) start_turn();
}

void ImageBatchRunner::drop_departed() {
  // Dropped after the lock; should there be no memory to move them, their batch drops them.
  std::vector<ImageEmbeddingJob> departed;
  try {
    std::lock_guard lock(mutex_);
    for (auto& batch : waiting_) take_departed(batch, departed);
    // Emptied batches are removed so that they do not use up one of a turn's runs. If this empties
    // the queue, the turn finds nothing and clears running_ itself.
    std::erase_if(waiting_, [](const Batch& batch) { return batch.empty(); });
  } catch (const std::exception&) {
  }
  log_departed(departed.size());
}

void ImageBatchRunner::start_turn() {
  auto turn = take_turn();
  // The callback's shared pointer keeps the runner alive until the turn ends. A turn that throws
  // drops the waiting batches through drop_waiting, which also clears running_ so that a later
  // hand_off can start afresh.
  asio::co_spawn(strand_, std::move(turn), [self = shared_from_this()](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      self->drop_waiting(e.what());
    } catch (...) {
      self->drop_waiting("the job ended abnormally");
    }
  });
}

asio::awaitable<void> ImageBatchRunner::take_turn() {
  auto self = shared_from_this();
  auto preparing = engine_->prepare(pool_);
  co_await std::move(preparing);
  auto holding = engine_->hold_encoder(service::embedding::EncoderUse::image);
  auto hold = co_await std::move(holding);
  // The slot is acquired last, so none is occupied while this turn still waits for the engine or
  // the encoder. Hold and slot then move into the job, which ties them to the blocking work.
  auto waiting = slots_.acquire();
  auto slot = co_await std::move(waiting);
  auto job = [self, hold = std::move(hold), slot = std::move(slot)]() mutable {
    return self->run_waiting(hold);
  };
  auto task = runtime::run_blocking(pool_, std::move(job));
  auto done = co_await std::move(task);
  if (!done) {
    drop_waiting(done.error());
  } else if (*done) {
    start_turn();  // batches still wait: behind the calls that waited for the encoder meanwhile
  }
}

// Returns true when batches are left for another turn, with running_ still set, and false once the
// queue is empty and running_ is cleared. Were kBatchesPerTurn 4 with six batches waiting, runs 0
// to 3 would take four and run 4 would return true with two left.
bool ImageBatchRunner::run_waiting(runtime::AsyncRwLock::Hold& hold) {
  for (std::size_t run = 0;; ++run) {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      // Emptiness is tested before the turn's limit, so a queue drained exactly at the limit ends
      // the work instead of starting an idle turn. Clearing running_ under this lock means a batch
      // pushed afterwards starts a new turn.
      if (waiting_.empty()) {
        running_ = false;
        return false;
      }
      if (run == kBatchesPerTurn) return true;
      batch = std::move(waiting_.front());
      waiting_.pop_front();
    }
    std::vector<std::string_view> methods;
    add_methods(batch, methods);
    // The jobs not yet answered close unanswered: their callers report a dropped response.
    try {
      auto answers = embed_batch(engine_, std::move(batch), hold);
      if (!answers) continue;
      bool more_waiting = false;
      {
        std::lock_guard lock(mutex_);
        more_waiting = !waiting_.empty();
      }
      if (!more_waiting) {
        answers->send();
        continue;
      }
      // Sent from another pool thread, so that the next batch enters the engine at once.
      auto sending = std::make_shared<BatchAnswers>(std::move(*answers));
      try {
        pool_.submit([sending](bool) { sending->send(); });
      } catch (const std::exception&) {
        sending->send();
      }
    } catch (const std::exception& e) {
      // The exception ends this batch alone, and the loop goes on to the next.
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
    // The queue is swapped out under the lock, but its jobs are destroyed only when this function
    // returns, after the methods have been logged.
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
    // The deadline counts from the first job and later ones do not extend it. With a wait of 10
    // ms, jobs at 0, 4 and 9 ms leave together at 10 unless the cap is reached sooner; with a wait
    // of 0 the first job goes alone.
    const auto deadline = deadline_after(Clock::now(), batch_wait);
    std::vector<ImageEmbeddingJob> batch;
    batch.push_back(std::move(*first));

    while (batch.size() < batch_cap && Clock::now() < deadline) {
      if (auto next = jobs.try_receive()) {
        batch.push_back(std::move(*next));
        continue;
      }
      // Asked only after try_receive has found nothing, so jobs still queued at closing are taken
      // first. The batch gathered so far is handed off all the same.
      if (jobs.is_closed()) break;
      timer.expires_at(deadline);
      // Named first: g++ 12 mishandles temporaries that live across a co_await.
      auto job_ready = jobs.async_wait_ready(asio::experimental::as_tuple(asio::use_awaitable));
      auto time_up = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      // Whichever wait ends first cancels the other, and as_tuple returns errors as values, so the
      // cancelled wait does not throw. A ready job is not received here: the loop goes back to
      // try_receive for it.
      auto either = std::move(job_ready) || std::move(time_up);
      auto woken = co_await std::move(either);
      if (woken.index() == 1) break;  // the batch wait has passed
    }
    runner->hand_off(std::move(batch));
  }
}

}  // namespace orvane::cortex::server::semantic
