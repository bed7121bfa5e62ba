#pragma once

// The image batch worker: EmbedImage calls queue their image here and many concurrent calls
// share one run of the vision model. The worker collects a batch until it holds the batch
// cap or the batch wait has passed since it took the batch's first job, hands the batch to
// the runner without waiting for it, and goes on collecting the next one. What waits is
// bounded (ImageQueueRoom), and an image whose client has left is not embedded.

#include "runtime/async_rw_lock.h"
#include "runtime/blocking_pool.h"
#include "runtime/bounded_channel.h"
#include "runtime/job_slots.h"
#include "runtime/oneshot.h"
#include "runtime/unique_function.h"
#include "semantic.pb.h"
#include "server/client_gone.h"
#include "server/handler.h"
#include "service/embedding/embedding.h"

#include <grpcpp/support/status.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::server::semantic {

// What may wait for the vision encoder at once, counted from the call's queuing to the start
// of its batch's run: images, and the bytes of their pixels. A call past either bound is
// answered at once with status 8 and kImageQueueFull, before anything of it is queued. The
// image count lets two full batches of the default cap wait; the bytes hold the memory that
// waiting images take far below what clients can send.
inline constexpr std::size_t kImageQueueImages = 1024;
inline constexpr std::size_t kImageQueueBytes = std::size_t{256} << 20;
inline constexpr std::string_view kImageQueueFull =
    "image queue is full: the service is busy, try again later";

using ImageReply = server::Answer<::semantic::EmbeddingResponse>;

struct ImageQueueState;
struct ImageQueuePlace;

// The room of the images waiting for the encoder, shared by every EmbedImage call.
class ImageQueueRoom {
 public:
  // One image's place in the room; given back once, when it is released or goes, or by a
  // giver (`giver`) from wherever its call learns that its client has left.
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();
    // Gives this place back when called, from any thread; does nothing once it is back.
    std::function<void()> giver() const;

   private:
    friend class ImageQueueRoom;
    explicit Place(std::shared_ptr<ImageQueuePlace> place) : place_(std::move(place)) {}
    std::shared_ptr<ImageQueuePlace> place_;
  };

  ImageQueueRoom(std::size_t images = kImageQueueImages, std::size_t bytes = kImageQueueBytes);

  // A place for an image of `bytes`, or nothing when either bound would be passed.
  std::optional<Place> take(std::size_t bytes) const;
  std::size_t waiting_images() const;
  std::size_t waiting_bytes() const;

 private:
  std::shared_ptr<ImageQueueState> state_;
};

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
  // Signalled when the call's client has left: the image is dropped from its batch.
  ClientGone gone;
  // Its place among the waiting images, given back when its batch starts or its client leaves.
  ImageQueueRoom::Place place;
};

// Takes a call's answer wherever it is produced.
using ImageAnswer = runtime::UniqueFunction<void(ImageReply)>;

using ImageJobSender = runtime::bounded::Sender<ImageEmbeddingJob>;
using ImageJobReceiver = runtime::bounded::Receiver<ImageEmbeddingJob>;

// Runs the batches handed to it, in the order they came, as one pool thread's turns at the
// vision encoder. A turn waits without a thread for the model's preparation, the encoder's lock
// and one of the service's job slots (`slots`, the service's share of the pool); its pool thread
// then runs the waiting batches one after another under that hold, at most kBatchesPerTurn
// before it lets the encoder go to the calls that waited for it meanwhile (a next turn then
// queues behind them). So one batch is always inside the engine while batches wait, and the
// engine never waits for a thread to wake: while another batch waits, each batch's answers are
// sent from another pool thread as the next one runs (with none waiting, from the turn's own). An
// image whose client has left is dropped from the waiting batches (`drop_departed`, called as the
// client leaves, and as a batch is handed over), or at the latest from its batch as it runs, and a
// batch with none left makes no engine call. A batch whose run throws closes the replies it has not
// answered (their callers report a dropped response), and is logged as a failed blocking job once
// for each method among its jobs; should the pool refuse the turn, or shut down before it, the
// waiting batches are dropped the same way.
class ImageBatchRunner : public std::enable_shared_from_this<ImageBatchRunner> {
 public:
  static constexpr std::size_t kBatchesPerTurn = 16;

  ImageBatchRunner(asio::any_io_executor executor, runtime::BlockingPool& pool,
                   std::shared_ptr<service::embedding::SemanticEngine> engine,
                   runtime::JobSlots slots);

  // Queues the batch without waiting for it.
  void hand_off(std::vector<ImageEmbeddingJob> batch);
  // Drops the waiting images whose clients have left: their pixels, texts and places go now.
  void drop_departed();

  const runtime::JobSlots& job_slots() const { return slots_; }

 private:
  using Batch = std::vector<ImageEmbeddingJob>;

  void start_turn();
  asio::awaitable<void> take_turn();
  // Runs waiting batches under `hold`; true when some still wait after the turn's share.
  bool run_waiting(runtime::AsyncRwLock::Hold& hold);
  // Drops every waiting batch, closing its jobs' replies; `failure` is why, for the log.
  void drop_waiting(std::string_view failure);

  const asio::strand<asio::any_io_executor> strand_;
  runtime::BlockingPool& pool_;
  const std::shared_ptr<service::embedding::SemanticEngine> engine_;
  const runtime::JobSlots slots_;
  std::mutex mutex_;
  std::deque<Batch> waiting_;
  bool running_ = false;  // a turn is taken or under way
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
