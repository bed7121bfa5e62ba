// Texts are made ready (tokenized) before the text encoder's lock is taken: a call whose text
// takes long to tokenize keeps no other call from the model, on every text path.

#include "tests/server/semantic/semantic_test_support.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {
namespace {

using namespace std::chrono_literals;
using service::embedding::Embedding;

// An engine with an exclusive text encoder lock whose preparation of the text "slow", and of
// long texts that start with it, waits for the test.
class SlowTokenizingEngine final : public service::embedding::SemanticEngine {
 public:
  std::promise<void> preparing;  // set once "slow" is being prepared
  std::promise<void> release;
  // Lets every waiting preparation go; a failed assertion still ends with no thread stuck.
  void release_once() {
    std::call_once(released_once_, [this] { release.set_value(); });
  }
  std::atomic<int> long_in_preparation{0};
  std::atomic<int> most_long_in_preparation{0};

  asio::awaitable<runtime::AsyncRwLock::Hold> hold_encoder(
      service::embedding::EncoderUse) override {
    auto hold = lock_.write();
    co_return co_await std::move(hold);
  }
  std::shared_ptr<const service::embedding::PreparedTexts> prepare_texts(
      std::vector<std::string> texts) override {
    for (const auto& text : texts) {
      if (text == "slow") {
        preparing.set_value();
        released_.wait();
      } else if (text.size() > 4 && text.compare(0, 4, "slow") == 0) {
        const int now = ++long_in_preparation;
        int most = most_long_in_preparation.load();
        while (now > most && !most_long_in_preparation.compare_exchange_weak(most, now)) {
        }
        released_.wait();
        --long_in_preparation;
      }
    }
    return SemanticEngine::prepare_texts(std::move(texts));
  }
  bool is_prepared() const override { return true; }
  bool is_available() const override { return true; }
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }
  base::Result<Embedding> embed_text(std::string_view) override { return Embedding{0.6f, 0.8f}; }
  base::Result<std::vector<Embedding>> embed_text_batch(
      const std::vector<std::string>& texts) override {
    return std::vector<Embedding>(texts.size(), Embedding{0.6f, 0.8f});
  }
  base::Result<Embedding> embed_image(const service::embedding::RgbImage&) override {
    return Embedding{1.0f, 0.0f};
  }
  base::Result<std::vector<Embedding>> embed_image_batch(
      const std::vector<service::embedding::RgbImage>& images) override {
    return std::vector<Embedding>(images.size(), Embedding{1.0f, 0.0f});
  }
  std::string model_name() const override { return "slow"; }
  std::string model_id() const override { return "slow"; }
  service::embedding::SemanticModelInfo model_info() const override { return {}; }
  void unload_idle_encoders() override {}
  std::vector<service::embedding::EncoderResidencyStatus> encoder_residency() override {
    return {};
  }

 private:
  runtime::AsyncRwLock lock_;
  std::once_flag released_once_;
  std::shared_future<void> released_ = release.get_future().share();
};

semantic::EmbedTextRequest text_request(std::string text) {
  semantic::EmbedTextRequest request;
  request.set_text(std::move(text));
  return request;
}

semantic::EmbedTextBatchRequest batch_request(std::string text) {
  semantic::EmbedTextBatchRequest request;
  *request.add_items() = text_request("first");
  *request.add_items() = text_request(std::move(text));
  return request;
}

semantic::EmbedTextRequestV2 v2_request(std::string text) {
  semantic::EmbedTextRequestV2 request;
  request.set_text(std::move(text));
  return request;
}

class TokenizingOutsideTheLock : public SemanticServerTest {
 protected:
  void start_slow() {
    server_ = server::semantic::spawn_image_batch_worker(
        runtime_.executor(), runtime_.blocking_pool(), slow_, 512, 25ms);
  }
  void TearDown() override { slow_->release_once(); }
  std::shared_ptr<SlowTokenizingEngine> slow_ = std::make_shared<SlowTokenizingEngine>();
};

TEST_F(TokenizingOutsideTheLock, ATextBeingTokenizedHoldsNoOtherCallFromTheModel) {
  start_slow();
  // The slow text arrives by one path; calls by every path answer while it is tokenized.
  auto slow = spawn(server_->embed_text_batch(batch_request("slow")));
  ASSERT_EQ(slow_->preparing.get_future().wait_for(5s), std::future_status::ready);

  auto single = spawn(server_->embed_text(text_request("a photo of a cat")));
  auto batch = spawn(server_->embed_text_batch(batch_request("a dog")));
  auto v2 = spawn(server_->embed_text_v2(v2_request("a bird")));
  ASSERT_EQ(single.wait_for(5s), std::future_status::ready) << "EmbedText waited for tokenizing";
  ASSERT_EQ(batch.wait_for(5s), std::future_status::ready) << "EmbedTextBatch waited";
  ASSERT_EQ(v2.wait_for(5s), std::future_status::ready) << "EmbedTextV2 waited";
  expect_ok(single.get());
  expect_ok(batch.get());
  expect_ok(v2.get());
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);

  slow_->release_once();
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  auto answered = expect_ok(slow.get());
  ASSERT_EQ(answered.items_size(), 2);
  EXPECT_TRUE(answered.items(1).ok());
}

TEST_F(TokenizingOutsideTheLock, LongTextsTokenizeAFewAtATimeAndShortTextsGoOn) {
  // More long texts than the service has job slots: only a few tokenize at once, so the
  // short texts that come meanwhile still find a slot.
  start_slow();
  const std::string long_text = "slow" + std::string(server::semantic::kLongTextBytes, 'l');
  std::vector<std::future<server::Answer<semantic::EmbeddingResponse>>> long_calls;
  for (std::size_t i = 0; i < server::semantic::kSemanticJobsInFlight + 2; ++i) {
    long_calls.push_back(spawn(server_->embed_text(text_request(long_text))));
  }
  const auto limit = static_cast<int>(server::semantic::kLongTextPreparationsInFlight);
  for (int i = 0; i < 500 && slow_->long_in_preparation.load() < limit; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(slow_->long_in_preparation.load(), limit);

  auto single = spawn(server_->embed_text(text_request("a photo of a cat")));
  auto batch = spawn(server_->embed_text_batch(batch_request("a dog")));
  ASSERT_EQ(single.wait_for(5s), std::future_status::ready) << "a short text found no slot";
  ASSERT_EQ(batch.wait_for(5s), std::future_status::ready) << "a short batch found no slot";
  expect_ok(single.get());
  expect_ok(batch.get());
  EXPECT_EQ(slow_->most_long_in_preparation.load(), limit);

  slow_->release_once();
  for (auto& call : long_calls) {
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    expect_ok(call.get());
  }
  EXPECT_EQ(slow_->most_long_in_preparation.load(), limit);
}

// Costly texts of any size short of the long-text mark hold only their share of the job slots:
// the costlier, the fewer tokenize at once, and a short text always finds a slot.
TEST_F(TokenizingOutsideTheLock, CostlyTextsOfAnySizeKeepSlotsForShortOnes) {
  constexpr std::size_t kSlots = server::semantic::kSemanticJobsInFlight;
  constexpr std::size_t kUnit = server::semantic::kTextBytesPerKeptSlot;
  struct Case {
    std::size_t bytes;
    int at_once;
  };
  for (const auto& [bytes, at_once] :
       {Case{kUnit, 7}, Case{4 * kUnit, 4}, Case{(std::size_t{1} << 20) - 1, 2}}) {
    SCOPED_TRACE(bytes);
    slow_->release_once();
    slow_ = std::make_shared<SlowTokenizingEngine>();
    start_slow();
    const std::string costly = "slow" + std::string(bytes - 4, 'l');
    std::vector<std::future<server::Answer<semantic::EmbeddingResponse>>> costly_calls;
    for (std::size_t i = 0; i < 2 * kSlots; ++i) {
      costly_calls.push_back(spawn(server_->embed_text(text_request(costly))));
    }
    for (int i = 0; i < 500 && slow_->long_in_preparation.load() < at_once; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);  // room for more, had they been let in
    EXPECT_EQ(slow_->most_long_in_preparation.load(), at_once);

    auto single = spawn(server_->embed_text(text_request("a photo of a cat")));
    ASSERT_EQ(single.wait_for(5s), std::future_status::ready) << "a short text found no slot";
    expect_ok(single.get());

    slow_->release_once();
    for (auto& call : costly_calls) {
      ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
      expect_ok(call.get());
    }
    EXPECT_EQ(slow_->most_long_in_preparation.load(), at_once);
  }
}

}  // namespace
}  // namespace orvane::cortex::testing
