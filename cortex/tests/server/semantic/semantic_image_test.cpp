/*
 * Drives image embedding from the server's calls down to the engine. A single image goes through a
 * worker that gathers batches, or straight to the batch runner when the cap is one; a request that
 * carries several images passes the worker by. The fake engine records the batches it is given, so
 * the tests read from their sizes and pixels what really ran. Later tests use the runner and the
 * queue's room directly, with a held first batch or a locking engine to fix the timing. Answers
 * cross threads through promises and oneshot channels, most of them awaited with a limit.
 */
#include "runtime/bounded_channel.h"
#include "server/semantic/semantic_results.h"
#include "tests/server/semantic/semantic_test_support.h"
#include "tests/support/log_capture.h"

#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "service/embedding/encoder_residency.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace orvane::cortex::testing {
namespace {

using grpc::StatusCode;
using namespace std::chrono_literals;
using server::semantic::kSemanticLogTarget;

TEST_F(SemanticServerTest, EmbedImageAnswersThroughTheWorker) {
  start(512, 0ms);
  logging::LogCapture capture;
  auto request = image_request("img-1");
  // With no model named in the request, the answer carries the name of the engine's model.
  request.set_model_name("");
  auto response = expect_ok(run(server_->embed_image(request)));
  EXPECT_EQ(response.request_id(), "img-1");
  EXPECT_EQ(response.dimension(), 2u);
  EXPECT_EQ(response.model_name(), "fake/model");
  const auto batches = engine_->image_batches_seen();
  ASSERT_EQ(batches.size(), 1u);
  // The request holds 2x2 pixels in 16 bytes; without alpha that leaves 4 * 3 = 12 values.
  EXPECT_EQ(batches[0][0].pixels, std::vector<std::uint8_t>(12, 9));
  EXPECT_TRUE(capture.contains(kSemanticLogTarget, "[SemanticService]: received EmbedImg request"));
  EXPECT_TRUE(
      capture.contains(kSemanticLogTarget, "[SemanticService]: processing image batch size=1"));
}

TEST_F(SemanticServerTest, EmbedImageFailures) {
  start(512, 0ms);
  auto bad = image_request("x");
  // A 2x3 image needs 2 * 3 * 4 = 24 bytes, but the request carries 16.
  bad.set_image_format_hint("rgba8:2x3");
  expect_status(run(server_->embed_image(bad)), StatusCode::INVALID_ARGUMENT,
                "rgba8 byte length mismatch: expected 24, got 16");
  // A refused image never reaches the engine.
  EXPECT_TRUE(engine_->image_batches_seen().empty());

  // From here on the image is valid and the engine misbehaves, in a new way for each call: an
  // error, too few rows, a zero vector and an exception.
  engine_->batch_override = [](std::size_t) -> std::optional<FakeEngine::Vectors> {
    return base::make_error("vision broke");
  };
  expect_status(run(server_->embed_image(image_request("x"))), StatusCode::INTERNAL,
                "failed to embed image batch: vision broke");
  engine_->batch_override = [](std::size_t) -> std::optional<FakeEngine::Vectors> {
    return std::vector<service::embedding::Embedding>{};
  };
  expect_status(run(server_->embed_image(image_request("x"))), StatusCode::INTERNAL,
                "batched image embedding count mismatch: expected 1, got 0");
  // The count is right this time, but a vector of length zero cannot be scaled to unit length.
  engine_->batch_override = [](std::size_t) -> std::optional<FakeEngine::Vectors> {
    return std::vector<service::embedding::Embedding>{{0, 0}};
  };
  expect_status(run(server_->embed_image(image_request("x"))), StatusCode::INTERNAL,
                "embedding norm is zero");
  // The override above is still set, yet the exception is what counts. The job ends without
  // sending its reply, so the caller learns only that the response was dropped.
  engine_->throw_in_embed = true;
  expect_status(run(server_->embed_image(image_request("x"))), StatusCode::INTERNAL,
                "image batch worker dropped response");
}

// Through the worker's queue, and with batches of one, which skip the worker.
TEST_F(SemanticServerTest, ClosedQueueIsUnavailable) {
  for (const auto& [cap, wait] :
       {std::pair{std::size_t{512}, 25ms}, std::pair{std::size_t{1}, 0ms}}) {
    auto [sender, receiver] = runtime::bounded::channel<server::semantic::ImageEmbeddingJob>(1);
    { auto gone = std::move(receiver); }
    // Put together by hand so that the server holds the sender of a channel whose receiver is
    // already gone.
    server_ = std::make_shared<server::semantic::SemanticServer>(
        engine_, cap, std::move(sender), wait, runtime_.blocking_pool(),
        std::make_shared<server::semantic::ImageBatchRunner>(
            runtime_.executor(), runtime_.blocking_pool(), engine_, runtime::JobSlots(8)));
    expect_status(run(server_->embed_image(image_request("x"))), StatusCode::UNAVAILABLE,
                  "image batch worker unavailable");
  }
  EXPECT_TRUE(engine_->image_batches_seen().empty());
}

// The route's form of EmbedImage: a refused image is answered before the call returns, on
// the caller's thread; a queued one later, from the blocking pool, once its batch has run. Both
// batch paths (a job alone, and the worker's queue) answer the same way.
TEST_F(SemanticServerTest, StartedEmbedImageAnswersWhereTheAnswerIs) {
  // Guards ran_on, which the engine writes on a pool thread and the test reads on its own.
  std::mutex ran_mutex;
  std::thread::id ran_on;
  engine_->batch_override = [&](std::size_t) -> std::optional<FakeEngine::Vectors> {
    std::lock_guard lock(ran_mutex);
    ran_on = std::this_thread::get_id();
    // No override value: the fake engine goes on to its usual answer.
    return std::nullopt;
  };
  for (const auto wait : {0ms, 1ms}) {
    // A wait of 0 ms gives a cap of 1, the path of a job alone; a wait of 1 ms gives a cap of 2,
    // the path through the worker's queue.
    start(1 + static_cast<std::uint64_t>(wait.count()), wait);
    std::promise<std::pair<server::Answer<semantic::EmbeddingResponse>, std::thread::id>> answered;
    auto bad = image_request("bad");
    bad.set_image_format_hint("rgba8:1x1");
    server_->start_embed_image(bad, server::ClientGone(), [&](server::semantic::ImageReply reply) {
      answered.set_value({std::move(reply), std::this_thread::get_id()});
    });
    // No time limit is needed here if the refusal is answered inside the call, as the thread check
    // below confirms.
    auto refused = answered.get_future().get();
    expect_status(refused.first, StatusCode::INVALID_ARGUMENT,
                  "rgba8 byte length mismatch: expected 4, got 16");
    EXPECT_EQ(refused.second, std::this_thread::get_id());

    std::promise<std::pair<server::Answer<semantic::EmbeddingResponse>, std::thread::id>> done;
    server_->start_embed_image(image_request("good"), server::ClientGone(),
                               [&](server::semantic::ImageReply reply) {
                                 done.set_value({std::move(reply), std::this_thread::get_id()});
                               });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto [reply, thread] = future.get();
    EXPECT_EQ(expect_ok(reply).request_id(), "good");
    std::lock_guard lock(ran_mutex);
    // A default id would mean that the engine has not run at all.
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

TEST_F(SemanticServerTest, CallsWithinTheWaitShareOneBatch) {
  start(512, 300ms);
  auto first = spawn(server_->embed_image(image_request("one")));
  // Long enough for the first call to open a batch, and short against the 300 ms for which that
  // batch stays open.
  std::this_thread::sleep_for(20ms);
  auto second = spawn(server_->embed_image(image_request("two")));
  EXPECT_EQ(expect_ok(first.get()).request_id(), "one");
  EXPECT_EQ(expect_ok(second.get()).request_id(), "two");
  // One engine call with both images, not two calls with one each.
  EXPECT_EQ(engine_->image_batch_sizes(), (std::vector<std::size_t>{2}));
}

TEST_F(SemanticServerTest, ZeroWaitGivesBatchesOfOne) {
  // Keeps the engine busy while the other calls arrive, so they pile up behind it; even then they
  // must not be merged.
  engine_->image_delay = 5ms;
  start(512, 0ms);
  std::vector<std::future<server::Answer<semantic::EmbeddingResponse>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(spawn(server_->embed_image(image_request("i"))));
  for (auto& call : calls) expect_ok(call.get());
  EXPECT_EQ(engine_->image_batch_sizes(), std::vector<std::size_t>(8, 1));
}

TEST_F(SemanticServerTest, BurstIsSplitAtTheCap) {
  start(512, 25ms);
  std::vector<std::future<server::Answer<semantic::EmbeddingResponse>>> calls;
  // 600 images are more than the cap of 512, so one batch cannot hold them.
  for (int i = 0; i < 600; ++i) {
    calls.push_back(spawn(server_->embed_image(image_request(std::to_string(i), 1))));
  }
  // Each call must get the answer to its own image, whichever batch the image fell into.
  for (int i = 0; i < 600; ++i)
    EXPECT_EQ(expect_ok(calls[i].get()).request_id(), std::to_string(i));
  const auto sizes = engine_->image_batch_sizes();
  // Where the burst is split depends on timing, for example 512 and 88, so only the bounds and the
  // sum are checked.
  EXPECT_GE(sizes.size(), 2u);
  std::size_t total = 0;
  for (auto size : sizes) {
    EXPECT_LE(size, 512u);
    total += size;
  }
  EXPECT_EQ(total, 600u);
}

// One job whose image is a single pixel of `value`, answered through the returned end, and
// dropped when `gone` has been signalled by the time its batch runs.
std::pair<std::vector<server::semantic::ImageEmbeddingJob>,
          runtime::oneshot::Receiver<server::semantic::ImageReply>>
one_job_batch(std::uint8_t value, server::ClientGone gone = {}) {
  auto [reply, answer] = runtime::oneshot::channel<server::semantic::ImageReply>();
  std::vector<server::semantic::ImageEmbeddingJob> batch;
  // The value serves as request id and as pixel, so a test can recognize the job both in its
  // answer and in what the engine saw.
  batch.push_back({std::to_string(value),
                   "",
                   {1, 1, {value, value, value}},
                   server::semantic::Clock::now(),
                   std::move(reply),
                   "EmbedImage",
                   std::move(gone),
                   {}});
  // Both are named objects inside a braced initializer, which would copy them without the moves.
  return {std::move(batch), std::move(answer)};
}

// Images whose client left before their batch ran are not embedded, in a batch with others and
// in one of their own (no engine call at all), and the others are answered as usual.
TEST_F(SemanticServerTest, ImagesWhoseClientLeftAreDroppedFromTheirBatch) {
  // The long wait puts both images into one batch and leaves time to signal the first client
  // before that batch runs.
  start(512, 300ms);
  logging::LogCapture capture;
  server::ClientGone leaving;
  std::promise<server::semantic::ImageReply> kept;
  server_->start_embed_image(image_request("gone"), leaving, [](server::semantic::ImageReply) {});
  server_->start_embed_image(
      image_request("kept"), server::ClientGone(),
      [&](server::semantic::ImageReply reply) { kept.set_value(std::move(reply)); });
  leaving.signal();
  auto answer = kept.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(expect_ok(answer.get()).request_id(), "kept");
  // The batch gathered two images, but the engine was given only the one whose client stayed.
  EXPECT_EQ(engine_->image_batch_sizes(), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(capture.contains(kSemanticLogTarget,
                               "[SemanticService]: dropped 1 image(s) whose client left"));

  // The log line expected below counts four images at once, so these have to be gathered into the
  // same batch.
  std::vector<server::ClientGone> all_gone(4);
  for (auto& gone : all_gone) {
    server_->start_embed_image(image_request("left"), gone, [](server::semantic::ImageReply) {});
    gone.signal();
  }
  // Looks every 10 ms for at most 2 s, since no reply that the test waits for marks the end of
  // this batch.
  for (int i = 0; i < 200 && !capture.contains(kSemanticLogTarget,
                                               "[SemanticService]: dropped 4 image(s) whose "
                                               "client left");
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(capture.contains(kSemanticLogTarget,
                               "[SemanticService]: dropped 4 image(s) whose client left"));
  EXPECT_EQ(engine_->image_batch_sizes(), (std::vector<std::size_t>{1})) << "no engine call";
}

// Past the bound on waiting images a call is answered at once with the busy status, and the
// room comes back as batches start.
TEST_F(SemanticServerTest, AFullQueueAnswersBusyAtOnce) {
  // The long wait holds the images in the queue while the loop below fills it.
  start(4096, 1500ms);
  std::atomic<int> answered_ok{0};
  // The callbacks keep plain pointers to the promises. Holding each promise on the heap keeps its
  // address fixed when the vector grows.
  std::vector<std::unique_ptr<std::promise<void>>> done;
  for (std::size_t i = 0; i < server::semantic::kImageQueueImages; ++i) {
    done.push_back(std::make_unique<std::promise<void>>());
    server_->start_embed_image(image_request(std::to_string(i), 1), server::ClientGone(),
                               [&, d = done.back().get()](server::semantic::ImageReply reply) {
                                 // Counted before the promise is set, so the total is complete
                                 // once all the futures are ready.
                                 if (reply) ++answered_ok;
                                 d->set_value();
                               });
  }
  std::promise<server::semantic::ImageReply> refused;
  server_->start_embed_image(
      image_request("one too many", 1), server::ClientGone(),
      [&](server::semantic::ImageReply reply) { refused.set_value(std::move(reply)); });
  auto answer = refused.get_future();
  // A wait of zero only passes if the refusal was given before the call returned.
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "answered before returning";
  expect_status(answer.get(), StatusCode::RESOURCE_EXHAUSTED,
                std::string(server::semantic::kImageQueueFull));
  for (auto& d : done) ASSERT_EQ(d->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered_ok.load(), static_cast<int>(server::semantic::kImageQueueImages));
  // The batches have run by now, so the room is free again and a further call succeeds.
  expect_ok(run(server_->embed_image(image_request("after"))));
}

// Keeps the engine's first image batch inside the engine until it is let go.
class HeldFirstBatch {
 public:
  // The override captures this and reads first_ for later batches too, so the object has to
  // outlive the batches that the engine runs.
  explicit HeldFirstBatch(FakeEngine& engine) {
    engine.batch_override = [this](std::size_t) -> std::optional<FakeEngine::Vectors> {
      // The exchange hands the old value to one caller only, so a single batch is held even if
      // several arrive together.
      if (first_.exchange(false)) {
        inside_.set_value();
        may_go_.wait();
      }
      return std::nullopt;
    };
  }
  // Frees the pool thread when a failed assertion leaves the test early; otherwise it would wait
  // in the engine forever.
  ~HeldFirstBatch() { let_go(); }

  // Whether the first batch came inside within 5 s.
  bool inside() { return entered_.wait_for(5s) == std::future_status::ready; }
  void let_go() {
    // A promise can be set only once, and both the test and the destructor come through here.
    std::call_once(let_go_once_, [this] { let_go_.set_value(); });
  }

 private:
  std::atomic<bool> first_{true};
  std::promise<void> inside_;
  // Taken from inside_, which must therefore be declared first; the same holds for may_go_ and
  // let_go_.
  std::future<void> entered_ = inside_.get_future();
  std::promise<void> let_go_;
  std::shared_future<void> may_go_ = let_go_.get_future().share();
  std::once_flag let_go_once_;
};

// A client that leaves gives back its image's place and its pixels at once, wherever the image
// waits (a batch of its own, or one the worker gathered): a new call finds room in a queue that
// was full, and an image that left is never embedded.
TEST_F(SemanticServerTest, ImagesWhoseClientLeftGiveBackTheirPlaceAtOnce) {
  constexpr std::size_t kImages = server::semantic::kImageQueueImages;
  // More than the cap of 512 used in the second round, so the clients that leave are not all from
  // one batch of the worker.
  constexpr std::size_t kLeaving = 600;
  for (const auto& [cap, wait] :
       {std::pair{std::uint64_t{1}, 0ms}, std::pair{std::uint64_t{512}, 1ms}}) {
    SCOPED_TRACE(cap);
    // A fresh engine for each round starts the recorded batches from nothing. It is hooked by held
    // before start gives it to the server.
    engine_ = std::make_shared<FakeEngine>();
    HeldFirstBatch held(*engine_);
    start(cap, wait);
    std::atomic<int> embedded{0};
    std::atomic<int> dropped{0};
    // Counts an answer with a value as embedded and one with an error as dropped.
    auto count = [&](server::semantic::ImageReply reply) { ++(reply ? embedded : dropped); };
    server_->start_embed_image(image_request("held", 1), server::ClientGone(), count);
    // Once this image is inside the engine it no longer takes up a place in the queue, so the loop
    // below can fill the queue exactly.
    ASSERT_TRUE(held.inside());

    std::vector<server::ClientGone> gone(kImages);
    for (std::size_t i = 0; i < kImages; ++i) {
      server_->start_embed_image(image_request(std::to_string(i), 1), gone[i], count);
    }
    std::promise<server::semantic::ImageReply> refused;
    server_->start_embed_image(
        image_request("full", 1), server::ClientGone(),
        [&](server::semantic::ImageReply reply) { refused.set_value(std::move(reply)); });
    // Shows that the queue really is full before any client leaves.
    expect_status(refused.get_future().get(), StatusCode::RESOURCE_EXHAUSTED,
                  std::string(server::semantic::kImageQueueFull));

    for (std::size_t i = 0; i < kLeaving; ++i) gone[i].signal();
    std::promise<server::semantic::ImageReply> after;
    server_->start_embed_image(
        image_request("after", 1), server::ClientGone(),
        [&](server::semantic::ImageReply reply) { after.set_value(std::move(reply)); });
    auto answer = after.get_future();
    // A refusal would be ready at once, so a timeout means that the image was given a place left
    // by a departed client.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "refused, not queued";
    // Dropped as they leave, or (inside the worker's batch) as it is handed over: long before the
    // held batch lets their turn come.
    for (int i = 0; i < 500 && dropped.load() < static_cast<int>(kLeaving); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(dropped.load(), static_cast<int>(kLeaving)) << "jobs kept after their clients left";

    held.let_go();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(expect_ok(answer.get()).request_id(), "after");
    // The images that stayed, plus one for "held", which shares the same callback. "after" has a
    // callback of its own and is not counted here.
    const int staying = static_cast<int>(kImages - kLeaving) + 1;
    for (int i = 0; i < 1000 && embedded.load() < staying; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(embedded.load(), staying);
    std::size_t images = 0;
    for (auto size : engine_->image_batch_sizes()) images += size;
    // The engine also saw "after", hence 2 more than the images that stayed, where the count of
    // answers above has 1.
    EXPECT_EQ(images, kImages - kLeaving + 2) << "an image whose client left was embedded";
  }
}

TEST(ImageQueueRoomTest, BoundsImagesAndBytesAndGivesRoomBack) {
  // Room for at most 3 images and 100 bytes; either limit alone is enough to refuse.
  server::semantic::ImageQueueRoom room(3, 100);
  auto a = room.take(40);
  auto b = room.take(40);
  ASSERT_TRUE(a && b);
  // 40 + 40 + 21 = 101, one byte past the limit.
  EXPECT_FALSE(room.take(21)) << "past the bytes";
  // Reaches 100 bytes exactly, which is still allowed.
  auto c = room.take(20);
  ASSERT_TRUE(c);
  // Even an image of no bytes needs a place, and all three are taken.
  EXPECT_FALSE(room.take(0)) << "past the images";
  EXPECT_EQ(room.waiting_images(), 3u);
  EXPECT_EQ(room.waiting_bytes(), 100u);
  // Gives back one place and 40 bytes, which leaves 2 images and 60 bytes.
  a->release();
  auto moved = std::move(*b);
  // Destroys the place that was moved from, which must not give back room a second time.
  b.reset();
  EXPECT_EQ(room.waiting_images(), 2u) << "a moved place is still one place";
  // 60 + 40 = 100 just fits. The result is a temporary, so its room is back at the end of the
  // statement.
  EXPECT_TRUE(room.take(40));  // taken and given back at once
  EXPECT_EQ(room.waiting_bytes(), 60u);
  { auto gone = std::move(moved); }
  c.reset();
  EXPECT_EQ(room.waiting_images(), 0u);
  EXPECT_EQ(room.waiting_bytes(), 0u);
  EXPECT_FALSE(room.take(101)) << "an image larger than the whole room never fits";
}

// Failures come back as text instead of assertions, so the caller's comparison shows what went
// wrong. A channel that closed without a reply also counts as "no answer".
std::string answered_id(runtime::oneshot::Receiver<server::semantic::ImageReply>& answer) {
  if (answer.wait_for(10s) != runtime::oneshot::Status::ready) return "no answer";
  auto reply = answer.try_receive();
  if (!reply || !reply->has_value()) return "failed";
  return (*reply)->request_id();
}

// An engine whose image encoder is one lock, as the CLIP engine's is: its holds are taken by
// the runner and entered on the pool thread that runs the batch.
class LockedEngine final : public service::embedding::SemanticEngine {
 public:
  explicit LockedEngine(std::shared_ptr<FakeEngine> inner) : inner_(std::move(inner)) {}
  asio::awaitable<runtime::AsyncRwLock::Hold> hold_encoder(
      service::embedding::EncoderUse) override {
    // The kind of use is ignored: a single exclusive lock covers the encoder whatever it is wanted
    // for.
    auto hold = lock_.write();
    co_return co_await std::move(hold);
  }
  bool is_prepared() const override { return true; }
  bool is_available() const override { return true; }
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }
  base::Result<service::embedding::Embedding> embed_text(std::string_view text) override {
    return inner_->embed_text(text);
  }
  base::Result<std::vector<service::embedding::Embedding>> embed_text_batch(
      const std::vector<std::string>& texts) override {
    return inner_->embed_text_batch(texts);
  }
  base::Result<service::embedding::Embedding> embed_image(
      const service::embedding::RgbImage& image) override {
    return inner_->embed_image(image);
  }
  base::Result<std::vector<service::embedding::Embedding>> embed_image_batch(
      const std::vector<service::embedding::RgbImage>& images) override {
    // Looks for a hold of this very lock entered on the current thread; a batch run without one is
    // counted for the test to find.
    if (service::embedding::EnteredEncoderHold::of(lock_) == nullptr) ++unheld;
    // Two batches inside together would make this 2, and max_inside keeps the peak after they have
    // left.
    const int now = ++inside;
    max_inside = std::max(max_inside.load(), now);
    auto rows = inner_->embed_image_batch(images);
    --inside;
    return rows;
  }
  std::string model_name() const override { return inner_->model_name(); }
  std::string model_id() const override { return inner_->model_id(); }
  service::embedding::SemanticModelInfo model_info() const override { return inner_->model_info(); }
  void unload_idle_encoders() override {}
  std::vector<service::embedding::EncoderResidencyStatus> encoder_residency() override {
    return {};
  }

  // Lets a test see that a call is queued for the encoder before it goes on.
  std::size_t encoder_waiters() const { return lock_.waiting_count(); }

  std::atomic<int> unheld{0}, inside{0}, max_inside{0};

 private:
  std::shared_ptr<FakeEngine> inner_;
  runtime::AsyncRwLock lock_;
};

// Batches handed over at once each wait for the encoder without a thread and enter it in the
// order they came, one at a time, each under its hold; the answers leave after the hold.
TEST_F(SemanticServerTest, RunnerRunsBatchesInTurnUnderTheEncodersLock) {
  // Gives each batch some length, so batches that were not kept apart would overlap.
  engine_->image_delay = 2ms;
  auto locked = std::make_shared<LockedEngine>(engine_);
  auto batches = std::make_shared<server::semantic::ImageBatchRunner>(
      runtime_.executor(), runtime_.blocking_pool(), locked, runtime::JobSlots(8));
  std::vector<runtime::oneshot::Receiver<server::semantic::ImageReply>> answers;
  for (std::uint8_t i = 0; i < 6; ++i) {
    auto [batch, answer] = one_job_batch(i);
    batches->hand_off(std::move(batch));
    answers.push_back(std::move(answer));
  }
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(answered_id(answers[i]), std::to_string(i));
  std::vector<std::uint8_t> order;
  // Each batch has one image whose pixel is its number, so the first pixel value tells which batch
  // ran.
  for (const auto& batch : engine_->image_batches_seen()) order.push_back(batch[0].pixels[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(locked->unheld.load(), 0);
  EXPECT_EQ(locked->max_inside.load(), 1);
}

// Takes the encoder as any other call would, and says how many batches had been run by then.
asio::awaitable<std::size_t> batches_run_when_the_encoder_comes(
    std::shared_ptr<LockedEngine> locked, std::shared_ptr<FakeEngine> engine) {
  auto holding = locked->hold_encoder(service::embedding::EncoderUse::image);
  // The hold lives until the coroutine ends, so no batch can run under the lock between getting
  // the encoder and taking the count.
  auto hold = co_await std::move(holding);
  co_return engine->image_batches_seen().size();
}

// A turn runs at most kBatchesPerTurn of the waiting batches before it hands the encoder to a
// call that waited for it meanwhile; the rest run after that call.
TEST_F(SemanticServerTest, RunnerHandsTheEncoderOverAfterATurnsBatches) {
  constexpr std::size_t kTurn = server::semantic::ImageBatchRunner::kBatchesPerTurn;
  auto locked = std::make_shared<LockedEngine>(engine_);
  HeldFirstBatch held(*engine_);
  auto runner = std::make_shared<server::semantic::ImageBatchRunner>(
      runtime_.executor(), runtime_.blocking_pool(), locked, runtime::JobSlots(8));
  std::vector<runtime::oneshot::Receiver<server::semantic::ImageReply>> answers;
  // More than two full turns, so a runner that did not stop after its first turn would show a
  // higher count to the waiting call. The number goes through a byte, so it has to stay below 256
  // for the ids to match.
  for (std::size_t i = 0; i < 2 * kTurn + 3; ++i) {
    auto [batch, answer] = one_job_batch(static_cast<std::uint8_t>(i));
    runner->hand_off(std::move(batch));
    answers.push_back(std::move(answer));
    if (i == 0) {
      // Waits until the first batch is in the engine, so the others are handed over while that
      // turn is running.
      ASSERT_TRUE(held.inside());
    }
  }
  auto other = asio::co_spawn(
      runtime_.executor(), batches_run_when_the_encoder_comes(locked, engine_), asio::use_future);
  // The other call must be in the lock's queue before the first batch is let go, or the turn could
  // end with nobody to hand the encoder to.
  for (int i = 0; i < 500 && locked->encoder_waiters() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(locked->encoder_waiters(), 1u);
  held.let_go();
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  // The held batch counts as part of the turn, so exactly kTurn batches have run; the remaining
  // kTurn + 3 follow later.
  EXPECT_EQ(other.get(), kTurn);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answered_id(answers[i]), std::to_string(i));
  }
}

// Hand-offs from several threads racing the end of each run: every batch is run and answered.
TEST_F(SemanticServerTest, RunnerLosesNoBatchHandedOverAsARunEnds) {
  auto runner = std::make_shared<server::semantic::ImageBatchRunner>(
      runtime_.executor(), runtime_.blocking_pool(), engine_, runtime::JobSlots(8));
  // 4 * 250 = 1000 batches in all.
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::vector<runtime::oneshot::Receiver<server::semantic::ImageReply>>> answers(
      kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [batch, answer] = one_job_batch(static_cast<std::uint8_t>(t));
        runner->hand_off(std::move(batch));
        // Each thread writes to its own inner vector, and the outer one has its full size before
        // the threads start, so no lock is needed.
        answers[t].push_back(std::move(answer));
        if (i % 16 == 0) std::this_thread::sleep_for(50us);  // lets runs end between hand-offs
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // A batch that was lost would show up here as "no answer".
    for (auto& answer : answers[t]) ASSERT_EQ(answered_id(answer), std::to_string(t));
  }
  // Checks the engine's side as well: each batch ran once, and none was merged with another.
  EXPECT_EQ(engine_->image_batches_seen().size(), std::size_t{kThreads * kEach});
}

// A pool that has shut down runs nothing: each batch handed over later closes its replies, is
// logged as its method's failed job, and the runner is not left waiting for a run that will
// never come.
TEST(ImageBatchRunnerTest, PoolThatHasShutDownClosesTheReplies) {
  // Supplies only the executor. The pool under test is a separate one, shut down before the runner
  // gets it.
  runtime::Runtime runtime{runtime::RuntimeOptions{2}};
  runtime::BlockingPool pool(2);
  pool.shutdown();
  auto engine = std::make_shared<FakeEngine>();
  auto runner = std::make_shared<server::semantic::ImageBatchRunner>(runtime.executor(), pool,
                                                                     engine, runtime::JobSlots(8));
  // The second round shows that the runner still takes and fails a batch after the first one could
  // not run.
  for (std::uint8_t i = 0; i < 2; ++i) {
    logging::LogCapture capture;
    auto [batch, answer] = one_job_batch(i);
    runner->hand_off(std::move(batch));
    // Closed, not ready: the sender was destroyed without an answer, so a waiting caller is
    // released rather than left hanging.
    EXPECT_EQ(answer.wait_for(1s), runtime::oneshot::Status::closed);
    // Logged by the batch's task once it hears of the failure, just after the replies closed.
    for (int k = 0; k < 200 && capture.messages_for(kSemanticLogTarget).empty(); ++k) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(capture.messages_for(kSemanticLogTarget),
              std::vector<std::string>{"blocking job failed method=EmbedImage error=blocking job "
                                       "cancelled: the pool shut down"});
  }
  EXPECT_TRUE(engine->image_batches_seen().empty());
}

TEST_F(SemanticServerTest, ImageBatchParsesEachItemAndBypassesTheWorker) {
  start(512, 0ms);
  logging::LogCapture capture;
  semantic::EmbedImageBatchRequest request;
  *request.add_items() = image_request("good");
  // This item has a valid hint but no bytes, so it fails in the parser while its neighbour is
  // embedded.
  auto& bad = *request.add_items();
  bad.set_request_id("bad");
  bad.set_image_format_hint("rgba8:2x2");
  bad.set_model_name("mine");
  auto response = expect_ok(run(server_->embed_image_batch(request)));
  ASSERT_EQ(response.items_size(), 2);
  EXPECT_TRUE(response.items(0).ok());
  EXPECT_EQ(response.items(0).model_name(), "fake/model");
  EXPECT_EQ(response.items(1).request_id(), "bad");
  EXPECT_FALSE(response.items(1).ok());
  EXPECT_EQ(response.items(1).error(), "image_bytes must not be empty");
  // A refused item still returns the model name that its request gave.
  EXPECT_EQ(response.items(1).model_name(), "mine");
  // Only the image that was parsed goes to the engine.
  EXPECT_EQ(engine_->image_batch_sizes(), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(
      capture.contains(kSemanticLogTarget, "[SemanticService]: received EmbedImageBatch request"));
  // The worker writes this line for the batches it runs, so its absence shows that the images did
  // not pass through it.
  EXPECT_FALSE(
      capture.contains(kSemanticLogTarget, "[SemanticService]: processing image batch size=1"));

  // A request without items fails as a whole, unlike a bad item among others.
  expect_status(run(server_->embed_image_batch({})), StatusCode::INVALID_ARGUMENT,
                "image batch must not be empty");
  engine_->batch_override = [](std::size_t) -> std::optional<FakeEngine::Vectors> {
    return std::vector<service::embedding::Embedding>{};
  };
  auto mismatch = expect_ok(run(server_->embed_image_batch(request)));
  // The expected count is 1, not 2, because it counts the images sent to the engine and not the
  // items of the request.
  EXPECT_EQ(mismatch.items(0).error(), "image embedding count mismatch: expected 1, got 0");
  EXPECT_EQ(mismatch.items(1).error(), "image_bytes must not be empty");
  engine_->batch_override = [](std::size_t) -> std::optional<FakeEngine::Vectors> {
    return base::make_error("vision broke");
  };
  // An error returned by the engine is reported in the items it concerns, and the call itself
  // still succeeds.
  auto failed = expect_ok(run(server_->embed_image_batch(request)));
  EXPECT_EQ(failed.items(0).error(), "failed to embed image batch: vision broke");
  engine_->throw_in_embed = true;
  // An exception, by contrast, fails the whole call, and here its text reaches the status.
  expect_status(run(server_->embed_image_batch(request)), StatusCode::INTERNAL,
                "image batch embedding task failed: engine exploded");
}

}  // namespace
}  // namespace orvane::cortex::testing
