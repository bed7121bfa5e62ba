// Texts are made ready (tokenized) before the text encoder's lock is taken: a call whose text
// takes long to tokenize keeps no other call from the model, on every text path.

#include "tests/server/semantic/semantic_test_support.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace orvane::cortex::testing {
namespace {

using namespace std::chrono_literals;
using service::embedding::Embedding;

// An engine with an exclusive text encoder lock whose preparation of the text "slow" waits
// for the test, and whose model runs check that they hold that lock.
class SlowTokenizingEngine final : public service::embedding::SemanticEngine {
 public:
  std::promise<void> preparing;  // set once "slow" is being prepared
  std::promise<void> release;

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

  slow_->release.set_value();
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  auto answered = expect_ok(slow.get());
  ASSERT_EQ(answered.items_size(), 2);
  EXPECT_TRUE(answered.items(1).ok());
}

}  // namespace
}  // namespace orvane::cortex::testing
