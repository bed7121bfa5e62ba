#pragma once

// The image-analysis handlers over a real vault, registry and runtime, with the mock provider
// and a scripted provider whose answers, waits and seen parameters the tests control.

#include "runtime/runtime.h"
#include "server/image_analysis/image_analysis_server.h"
#include "service/image_analysis/mock_provider.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::server::image_analysis::testing {

using namespace std::chrono_literals;

// Answers from a script; every operation first waits `wait` (ending early when abandoned).
class ScriptedProvider final : public service::ImageAnalysisProvider {
 public:
  std::string id = "scripted";
  bool needs_credential = false;
  std::uint64_t limit = 0;
  std::chrono::milliseconds wait{0};
  std::optional<service::ProviderError> error;
  service::ImageUnderstanding understanding;
  service::ImageRating rating;
  service::ImageAnalysis analysis;
  service::BatchImageAnalysis batch;
  std::vector<service::DiscoveredModel> models;

  // What the calls saw and how they ended.
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  std::atomic<int> abandoned{0};
  std::mutex seen_mutex;
  std::vector<std::optional<std::string>> credentials_seen;

  std::string_view provider_id() const override { return id; }
  bool requires_credential() const override { return needs_credential; }
  std::uint64_t max_image_bytes() const override { return limit; }
  orvane::ai::AiCapability capability() const override { return {}; }

  asio::awaitable<service::ProviderResult<service::ImageUnderstanding>> describe_image(
      service::DescribeImageParams params) override {
    co_return co_await answer(understanding, params.credential);
  }
  asio::awaitable<service::ProviderResult<service::ImageRating>> score_image(
      service::ScoreImageParams params) override {
    co_return co_await answer(rating, params.credential);
  }
  asio::awaitable<service::ProviderResult<service::ImageAnalysis>> analyze_image(
      service::AnalyzeImageParams params) override {
    co_return co_await answer(analysis, params.credential);
  }
  asio::awaitable<service::ProviderResult<service::BatchImageAnalysis>> batch_analyze_images(
      service::BatchAnalyzeParams params) override {
    co_return co_await answer(batch, params.credential);
  }
  asio::awaitable<service::ProviderResult<std::vector<service::DiscoveredModel>>> list_models(
      std::optional<std::string_view> credential) override {
    co_return co_await answer(models, credential);
  }

 private:
  // Counts an operation that ends without finishing as abandoned.
  struct Guard {
    ScriptedProvider& owner;
    bool done = false;
    ~Guard() { ++(done ? owner.finished : owner.abandoned); }
  };

  template <typename T>
  asio::awaitable<service::ProviderResult<T>> answer(const T& value,
                                                     std::optional<std::string_view> credential) {
    ++calls;
    {
      std::lock_guard lock(seen_mutex);
      credentials_seen.emplace_back(credential ? std::optional<std::string>(*credential)
                                               : std::nullopt);
    }
    Guard guard{*this};
    if (wait.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
    }
    guard.done = true;
    if (error) co_return *error;
    co_return value;
  }
};

struct HandlerFixture {
  std::shared_ptr<service::CredentialVault> vault =
      std::make_shared<service::CredentialVault>(std::nullopt);
  std::shared_ptr<service::CancellationRegistry> registry =
      std::make_shared<service::CancellationRegistry>();
  std::shared_ptr<ScriptedProvider> scripted = std::make_shared<ScriptedProvider>();
  std::shared_ptr<service::ProviderMap> providers = std::make_shared<service::ProviderMap>();
  std::optional<ImageAnalysisServer> server;
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1}};

  explicit HandlerFixture(service::MockBehavior mock_behavior = service::MockBehavior::succeed()) {
    service::MockProviderSettings settings;
    settings.behavior = mock_behavior;
    providers->default_provider_id = "mock";
    providers->providers["mock"] = std::make_shared<service::MockImageAnalysisProvider>(settings);
    providers->providers["scripted"] = scripted;
  }

  ImageAnalysisServer& serve() {
    if (!server) server.emplace(providers, vault, registry);
    return *server;
  }

  // Starts a handler on a strand of the runtime, as the route adapter does.
  template <typename Response, typename Request>
  std::future<Answer<Response>> start(
      asio::awaitable<Answer<Response>> (ImageAnalysisServer::*handler)(Request, ClientGone) const,
      Request request, ClientGone gone = ClientGone()) {
    auto& target = serve();
    return asio::co_spawn(asio::make_strand(runtime.executor()),
                          (target.*handler)(std::move(request), std::move(gone)), asio::use_future);
  }

  template <typename Response, typename Request>
  Answer<Response> call(
      asio::awaitable<Answer<Response>> (ImageAnalysisServer::*handler)(Request, ClientGone) const,
      Request request) {
    return start(handler, std::move(request)).get();
  }

  std::string register_secret(std::string secret,
                              std::optional<service::CredentialVault::Ttl> ttl = std::nullopt) {
    return vault->register_credential("scripted", std::move(secret), ttl);
  }

  // Waits until `count` calls are registered under the id.
  bool wait_registered(const std::string& request_id, std::size_t count = 1) {
    for (int i = 0; i < 500; ++i) {
      if (registry->registered(request_id) == count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

// The response message of an answer, by value, so a result bound to a reference lives on.
template <typename Response>
Response response_of(Answer<Response> answer) {
  return std::move(answer).value();
}

}  // namespace orvane::cortex::server::image_analysis::testing
