/*
 * Runs image-analysis handlers directly on a runtime, without a network, and lets a test script
 * what the provider does. A test sets the script first, then starts a handler; the server is built
 * on first use, and the handler runs on a strand of the worker threads while the test thread waits
 * on a future or polls. The scripted provider is shared between the fixture and the provider map,
 * so later changes to the script reach the same object that the server calls. Its plain fields
 * have no lock, so they are to be changed between calls, while counters and seen credentials may
 * be read during one.
 */
#pragma once

// The image-analysis handlers over a real vault, registry and runtime, with the mock provider
// and a scripted provider whose answers, waits and seen parameters the tests control.

#include "runtime/runtime.h"
#include "server/image_analysis/image_analysis_server.h"
#include "server/unless_gone.h"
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
class ScriptedProvider final : public service::image_analysis::ImageAnalysisProvider {
 public:
  std::string id = "scripted";
  bool needs_credential = false;
  // Zero sets no limit: tests that keep this default have their non-empty images served.
  std::uint64_t limit = 0;
  std::chrono::milliseconds wait{0};
  // When set, it takes the place of the scripted value in every operation, after the wait.
  std::optional<service::image_analysis::ProviderError> error;
  service::image_analysis::ImageUnderstanding understanding;
  service::image_analysis::ImageRating rating;
  service::image_analysis::ImageAnalysis analysis;
  service::image_analysis::BatchImageAnalysis batch;
  std::vector<service::image_analysis::DiscoveredModel> models;

  // What the calls saw and how they ended.
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  // Together with `finished` it accounts for calls that have ended; while one is still waiting,
  // `calls` is ahead of their sum.
  std::atomic<int> abandoned{0};
  std::mutex seen_mutex;
  // One entry per call in the order they began, with nullopt for a call that was given no
  // credential. Guarded by `seen_mutex`.
  std::vector<std::optional<std::string>> credentials_seen;

  std::string_view provider_id() const override { return id; }
  bool requires_credential() const override { return needs_credential; }
  std::uint64_t max_image_bytes() const override { return limit; }
  orvane::ai::AiCapability capability() const override { return {}; }

  asio::awaitable<
      service::image_analysis::ProviderResult<service::image_analysis::ImageUnderstanding>>
  describe_image(service::image_analysis::DescribeImageParams params) override {
    // The scripted value is passed by reference and copied only when answer() returns, after the
    // wait. A change made during the wait would therefore show up in the result.
    co_return co_await answer(understanding, params.credential);
  }
  asio::awaitable<service::image_analysis::ProviderResult<service::image_analysis::ImageRating>>
  score_image(service::image_analysis::ScoreImageParams params) override {
    co_return co_await answer(rating, params.credential);
  }
  asio::awaitable<service::image_analysis::ProviderResult<service::image_analysis::ImageAnalysis>>
  analyze_image(service::image_analysis::AnalyzeImageParams params) override {
    co_return co_await answer(analysis, params.credential);
  }
  asio::awaitable<
      service::image_analysis::ProviderResult<service::image_analysis::BatchImageAnalysis>>
  batch_analyze_images(service::image_analysis::BatchAnalyzeParams params) override {
    co_return co_await answer(batch, params.credential);
  }
  asio::awaitable<service::image_analysis::ProviderResult<
      std::vector<service::image_analysis::DiscoveredModel>>>
  list_models(std::optional<std::string_view> credential) override {
    co_return co_await answer(models, credential);
  }

 private:
  // Counts an operation that ends without finishing as abandoned.
  struct Guard {
    ScriptedProvider& owner;
    bool done = false;
    // Runs on a normal return, on an exception and when a suspended coroutine is destroyed, so no
    // way of ending escapes the count.
    ~Guard() { ++(done ? owner.finished : owner.abandoned); }
  };

  // The common body of the operations: record the call, wait, then return the error or a copy of
  // the value. Being a coroutine, it records nothing until it is awaited.
  template <typename T>
  asio::awaitable<service::image_analysis::ProviderResult<T>> answer(
      const T& value, std::optional<std::string_view> credential) {
    ++calls;
    {
      // The block releases the lock before the wait below. A std::mutex must not be held across a
      // co_await, as the coroutine may resume on another thread.
      std::lock_guard lock(seen_mutex);
      // Copied into a string of its own, because the view need not outlive the call while the test
      // reads the record later.
      credentials_seen.emplace_back(credential ? std::optional<std::string>(*credential)
                                               : std::nullopt);
    }
    Guard guard{*this};
    if (wait.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      // A cancelled wait throws here, which skips the line that sets `done`, and the guard counts
      // the call as abandoned.
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Set before the error is looked at, so a call that returns a scripted error counts as
    // finished too.
    guard.done = true;
    if (error) co_return *error;
    co_return value;
  }
};

struct HandlerFixture {
  std::shared_ptr<service::ai_runtime::CredentialVault> vault =
      std::make_shared<service::ai_runtime::CredentialVault>(std::nullopt);
  std::shared_ptr<service::ai_runtime::CancellationRegistry> registry =
      std::make_shared<service::ai_runtime::CancellationRegistry>();
  std::shared_ptr<ScriptedProvider> scripted = std::make_shared<ScriptedProvider>();
  std::shared_ptr<service::image_analysis::ProviderMap> providers =
      std::make_shared<service::image_analysis::ProviderMap>();
  std::optional<ImageAnalysisServer> server;
  // Declared last and so destroyed first, while the server, the providers and the registry that
  // handlers use still exist.
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1}};

  explicit HandlerFixture(service::image_analysis::MockBehavior mock_behavior =
                              service::image_analysis::MockBehavior::succeed()) {
    service::image_analysis::MockProviderSettings settings;
    settings.behavior = mock_behavior;
    // This is the provider that a blank provider id resolves to.
    providers->default_provider_id = "mock";
    providers->providers["mock"] =
        std::make_shared<service::image_analysis::MockImageAnalysisProvider>(settings);
    providers->providers["scripted"] = scripted;
  }

  // Builds the server on the first call and returns the same one afterwards. Nothing guards the
  // check, so it belongs on the test's thread.
  ImageAnalysisServer& serve() {
    if (!server) server.emplace(providers, vault, registry, runtime.blocking_pool());
    return *server;
  }

  // Starts a handler on a strand of the runtime, raced with its client as the route does.
  template <typename Response, typename Request>
  std::future<Answer<Response>> start(
      asio::awaitable<Answer<Response>> (ImageAnalysisServer::*handler)(Request) const,
      Request request, ClientGone gone = ClientGone()) {
    auto& target = serve();
    // The strand keeps the steps of one call from running at the same time on the two workers. The
    // future also carries any exception that leaves the handler.
    return asio::co_spawn(asio::make_strand(runtime.executor()),
                          unless_gone((target.*handler)(std::move(request)), std::move(gone)),
                          asio::use_future);
  }

  template <typename Response, typename Request>
  Answer<Response> call(asio::awaitable<Answer<Response>> (ImageAnalysisServer::*handler)(Request)
                            const,
                        Request request) {
    // Blocks until the handler has ended, so the script may be changed again once this returns. It
    // must not run on a worker thread, which it would hold up.
    return start(handler, std::move(request)).get();
  }

  // Returns the handle that a request puts in `credential_ref`. A lifetime of 0ms gives a handle
  // that has already expired by the time it is used.
  std::string register_secret(
      std::string secret,
      std::optional<service::ai_runtime::CredentialVault::Ttl> ttl = std::nullopt) {
    return vault->register_credential("scripted", std::move(secret), ttl);
  }

  // Waits until `count` calls are registered under the id.
  bool wait_registered(const std::string& request_id, std::size_t count = 1) {
    // At most 500 rounds of 2 ms, about a second. The count must match exactly, so one
    // registration too many also ends in false.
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
  // The move takes from the parameter, not from the caller: a named answer is copied on the way in
  // and can be read again. The answer must hold a message; a refused input is read through
  // error().
  return std::move(answer).value();
}

}  // namespace orvane::cortex::server::image_analysis::testing
