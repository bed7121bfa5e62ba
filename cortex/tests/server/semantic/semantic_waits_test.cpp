// The semantic service's share of the pool: at most kSemanticJobsInFlight model jobs at once,
// the calls beyond waiting without a thread, and those whose clients leave while they wait
// never run.

#include "server/unless_gone.h"
#include "tests/server/semantic/semantic_test_support.h"
#include "tests/support/busy_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {
namespace {

using namespace std::chrono_literals;
using server::ClientGone;
using server::semantic::kSemanticJobsInFlight;

// The number makes both the id and the text of each call distinct.
semantic::EmbedTextRequest text(int i) {
  semantic::EmbedTextRequest request;
  request.set_request_id(std::to_string(i));
  request.set_text("text " + std::to_string(i));
  return request;
}

// An engine whose text embeddings wait for the test, counting those inside and those run.
class HeldTexts {
 public:
  // The function given to the engine captures this object, so it may run only while the object
  // lives.
  explicit HeldTexts(FakeEngine& engine) {
    engine.text_vector = [this](const std::string&) -> base::Result<service::embedding::Embedding> {
      ++ran_;
      const int now = ++inside_;
      int seen = most_.load();
      // A failed exchange loads the current maximum into `seen` and tries again. With now = 5 and
      // seen = 3, a thread that stores 4 in between causes one more round, while one that stores 6
      // ends the loop.
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      released_.wait();
      --inside_;
      return service::embedding::Embedding{0.6f, 0.8f};
    };
  }
  // A failed ASSERT leaves the test early; releasing here still lets the waiting embeddings go.
  ~HeldTexts() { release(); }

  // A promise may be set only once, and a second set_value() would throw, so the flag makes the
  // destructor's call harmless after an explicit one. The flag is not atomic: call this from the
  // test's thread only.
  void release() {
    if (!released_now_) {
      released_now_ = true;
      release_.set_value();
    }
  }
  // Waits until `count` embeddings are inside (or 5 s have passed).
  int wait_inside(int count) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (inside_.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // Returns the count as it stands, so the caller's ASSERT_EQ catches too few after the deadline
    // as well as too many.
    return inside_.load();
  }
  int ran() const { return ran_.load(); }
  int most() const { return most_.load(); }

 private:
  std::promise<void> release_;
  // Must stay declared after release_, since members are initialized in that order and this one
  // takes its future from it.
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_now_ = false;
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
  std::atomic<int> ran_{0};
};

TEST_F(SemanticServerTest, ModelJobsInFlightAreBoundedAndTheRestWaitWithoutThreads) {
  HeldTexts held(*engine_);
  start();
  constexpr int kCalls = 40;
  std::vector<std::future<server::Answer<semantic::EmbeddingResponse>>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(spawn(server_->embed_text(text(i))));

  ASSERT_EQ(held.wait_inside(static_cast<int>(kSemanticJobsInFlight)),
            static_cast<int>(kSemanticJobsInFlight));
  std::this_thread::sleep_for(200ms);  // room for more, had there been slots
  auto& pool = runtime_.blocking_pool();
  EXPECT_EQ(held.most(), static_cast<int>(kSemanticJobsInFlight));
  // Only the running jobs may occupy threads of the pool; a higher number would mean that calls
  // waiting for a slot block one each.
  EXPECT_EQ(busy_threads_settled(pool, kSemanticJobsInFlight), kSemanticJobsInFlight);

  held.release();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    expect_ok(call.get());
  }
  EXPECT_EQ(held.ran(), kCalls);
  EXPECT_EQ(held.most(), static_cast<int>(kSemanticJobsInFlight));
}

TEST_F(SemanticServerTest, CallsWhoseClientsLeaveWhileTheyWaitNeverRun) {
  HeldTexts held(*engine_);
  start();
  std::vector<std::future<server::Answer<semantic::EmbeddingResponse>>> staying;
  for (std::size_t i = 0; i < kSemanticJobsInFlight; ++i) {
    staying.push_back(spawn(server_->embed_text(text(static_cast<int>(i)))));
  }
  // All slots must be taken before the leaving calls start, or one of them could run at once and
  // spoil the count at the end.
  ASSERT_EQ(held.wait_inside(static_cast<int>(kSemanticJobsInFlight)),
            static_cast<int>(kSemanticJobsInFlight));

  constexpr int kLeaving = 20;
  std::vector<ClientGone> gone(kLeaving);
  std::vector<std::future<server::Answer<semantic::EmbeddingResponse>>> leaving;
  for (int i = 0; i < kLeaving; ++i) {
    // The same signal goes to the service call and to the race around it, so one departure reaches
    // both.
    auto call = server_->embed_text(text(100 + i), gone[static_cast<std::size_t>(i)]);
    leaving.push_back(
        spawn(server::unless_gone(std::move(call), gone[static_cast<std::size_t>(i)])));
  }
  // Gives the leaving calls time to reach their wait for a slot before their clients go.
  std::this_thread::sleep_for(100ms);
  for (const auto& signal : gone) signal.signal();
  for (auto& call : leaving) {
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "a leaving call kept waiting";
    EXPECT_THROW(call.get(), std::system_error);
  }

  held.release();
  for (auto& call : staying) expect_ok(call.get());
  // The slots are free now; a departed call that was still queued would get its chance to run here
  // and show up in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(held.ran(), static_cast<int>(kSemanticJobsInFlight)) << "a departed call ran";
}

}  // namespace
}  // namespace orvane::cortex::testing
