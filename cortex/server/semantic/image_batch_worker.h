#pragma once

// The image batch worker: EmbedImage calls queue their image here and many concurrent calls
// share one run of the vision model. The worker collects a batch until it holds the batch
// cap or the batch wait has passed since it took the batch's first job, hands the batch to
// the blocking pool without waiting for it, and goes on collecting the next one.

#include "runtime/blocking_pool.h"
#include "runtime/bounded_channel.h"
#include "runtime/oneshot.h"
#include "runtime/unique_function.h"
#include "semantic.pb.h"
#include "server/handler.h"
#include "service/embedding/embedding.h"

#include <grpcpp/support/status.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::server::semantic {

inline constexpr std::size_t kImageQueueCapacity = 256;

using ImageReply = server::Answer<::semantic::EmbeddingResponse>;

// One queued EmbedImage call.
struct ImageEmbeddingJob {
  std::string request_id;
  std::string model_name;  // the request's, possibly empty
  service::embedding::RgbImage image;
  std::chrono::steady_clock::time_point started_at;
  runtime::oneshot::Sender<ImageReply> reply;
  // The gRPC method of the call (EmbedImage, or EmbedImageV2 through it), a static text: a
  // batch whose job fails is logged with it.
  std::string_view method;
};

// Takes a call's answer wherever it is produced.
using ImageAnswer = runtime::UniqueFunction<void(ImageReply)>;

using ImageJobSender = runtime::bounded::Sender<ImageEmbeddingJob>;
using ImageJobReceiver = runtime::bounded::Receiver<ImageEmbeddingJob>;

// One engine call for the whole batch; every job is answered through its reply (an answer
// whose caller has gone is dropped). Runs on the blocking pool.
void process_image_batch(service::embedding::SemanticEngine& engine,
                         std::vector<ImageEmbeddingJob> jobs);

// Runs the batches handed to it with `process_image_batch` on the blocking pool, one after
// another. The engine runs one image batch at a time whichever thread calls it (the vision
// session is held for the run), so batches handed to the pool at once used to hold a thread
// each, asleep on that session, and between two runs the engine stood idle until the next
// sleeper had woken up. Here the pool thread that ran a batch takes the next waiting one
// itself; a thread is asked for only when none is running. A batch whose run throws closes the
// replies it has not answered (their callers report a dropped response), and is logged as a
// failed blocking job once for each method among its jobs.
class ImageBatchRunner : public std::enable_shared_from_this<ImageBatchRunner> {
 public:
  ImageBatchRunner(runtime::BlockingPool& pool,
                   std::shared_ptr<service::embedding::SemanticEngine> engine);

  // Queues the batch without waiting for it. Should the pool refuse a thread, or shut down
  // before running it, the batch is dropped (logged as a failed job of each of its methods)
  // and its callers learn that from their closed replies.
  void hand_off(std::vector<ImageEmbeddingJob> batch);

 private:
  using Batch = std::vector<ImageEmbeddingJob>;

  // Runs waiting batches until none is left.
  void run_waiting();
  // Drops every waiting batch, closing its jobs' replies; `failure` is why, for the log.
  void drop_waiting(std::string_view failure);

  runtime::BlockingPool& pool_;
  const std::shared_ptr<service::embedding::SemanticEngine> engine_;
  std::mutex mutex_;
  std::deque<Batch> waiting_;
  bool running_ = false;  // a pool job is taking the waiting batches
};

// With either setting every batch is one job: the worker would only pass each job on.
inline bool batches_of_one(std::size_t batch_cap, std::chrono::milliseconds batch_wait) {
  return batch_cap <= 1 || batch_wait <= std::chrono::milliseconds::zero();
}

// Runs until the channel is closed and drained, handing each batch to `runner`. Spawn it on a
// strand: its batch wait races two operations that share the coroutine's executor.
asio::awaitable<void> image_batch_worker(ImageJobReceiver jobs, std::size_t batch_cap,
                                         std::chrono::milliseconds batch_wait,
                                         std::shared_ptr<ImageBatchRunner> runner);

}  // namespace orvane::cortex::server::semantic
