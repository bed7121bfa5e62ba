#pragma once

// The steps that every image-analysis call shares, in their order: the effective header and
// start instant, the provider lookup, the credential, the registration for cancellation with
// the raced provider call, and the response headers.

#include "ai_common.pb.h"
#include "runtime/blocking_pool.h"
#include "runtime/secret_buffer.h"
#include "server/image_analysis/provider_race.h"
#include "server/image_analysis/response_headers.h"
#include "service/ai_runtime/cancellation_registry.h"
#include "service/ai_runtime/credential_vault.h"
#include "service/image_analysis/image_analysis_provider.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::cortex::server::image_analysis {

// The service's shared state; nothing changes it after start-up.
struct ServiceState {
  std::shared_ptr<const service::image_analysis::ProviderMap> providers;
  std::shared_ptr<service::ai_runtime::CredentialVault> vault;
  std::shared_ptr<service::ai_runtime::CancellationRegistry> registry;
  runtime::BlockingPool* blocking_pool = nullptr;  // where providers convert images
};

// A provider outcome that produced a value, or the failure header it was answered with.
template <typename T>
struct Settled {
  std::optional<T> value;
  orvane::ai::AiResponseHeader failure;
  std::int64_t elapsed_ms = 0;
};

class CallSteps {
 public:
  // Logs `received` and takes the start instant. An absent header reads as all defaults.
  CallSteps(const ServiceState& state, std::string_view received,
            const orvane::ai::AiRequestHeader* header);

  const orvane::ai::AiRequestHeader& header() const { return header_; }
  std::int64_t elapsed_ms() const;

  // The provider the id names; on failure `failed()` holds the answer.
  service::image_analysis::ProviderHandle find_provider(std::string_view provider_id,
                                                        std::string_view model_id);
  // The provider's secret when it needs one; false (with `failed()` set) when it cannot be had.
  bool resolve_credential(const service::image_analysis::ImageAnalysisProvider& provider,
                          std::string_view model_id);
  std::optional<std::string_view> credential() const;

  void fail(const service::image_analysis::FailureStatus& failure, std::string_view provider,
            std::string_view model_id) {
    fail_at(failure, provider, model_id, elapsed_ms());
  }
  void fail_at(const service::image_analysis::FailureStatus& failure, std::string_view provider,
               std::string_view model_id, std::int64_t elapsed_ms);
  orvane::ai::AiResponseHeader succeed(std::string_view provider, std::string_view model_id,
                                       std::int64_t elapsed_ms) const {
    return success_header(header_, provider, model_id, elapsed_ms);
  }
  const std::optional<orvane::ai::AiResponseHeader>& failed() const { return failure_; }
  // The failure header of one batch item, under the item's own request header.
  orvane::ai::AiResponseHeader reject(const orvane::ai::AiRequestHeader& item,
                                      const service::image_analysis::FailureStatus& failure,
                                      std::string_view provider, std::string_view model_id,
                                      std::int64_t elapsed_ms) const {
    return failure_header(*state_.vault, item, failure, provider, model_id, elapsed_ms);
  }

  // Registers the request id (when `cancellable`), waits for the provider under the deadline
  // and unregisters. A cancel, time-out or provider error is answered through the failure
  // header with `model_id`. When the client goes away the route's race abandons the call
  // quietly (no header, no log line) where it waits, and the registration goes with it.
  template <typename T>
  asio::awaitable<Settled<T>> settle(
      asio::awaitable<service::image_analysis::ProviderResult<T>> call, std::string_view provider,
      std::string_view model_id, bool cancellable, std::string_view timeout_message);

 private:
  const ServiceState& state_;
  orvane::ai::AiRequestHeader header_;
  std::chrono::steady_clock::time_point start_;
  std::optional<runtime::SecretBuffer> secret_;
  std::optional<orvane::ai::AiResponseHeader> failure_;
};

template <typename T>
asio::awaitable<Settled<T>> CallSteps::settle(
    asio::awaitable<service::image_analysis::ProviderResult<T>> call, std::string_view provider,
    std::string_view model_id, bool cancellable, std::string_view timeout_message) {
  std::optional<service::ai_runtime::CancellationRegistration> registration;
  if (cancellable) registration.emplace(state_.registry->register_task(header_.request_id()));
  const auto deadline = provider_deadline(header_.timeout_ms(), std::chrono::steady_clock::now());
  auto race = race_provider_call(std::move(call),
                                 registration ? &registration->receiver() : nullptr, deadline);
  RaceOutcome<T> outcome = co_await std::move(race);
  if (registration) registration->unregister();
  Settled<T> settled;
  settled.elapsed_ms = elapsed_ms();
  if (std::holds_alternative<Cancelled>(outcome)) {
    fail_at(cancelled_failure(), provider, model_id, settled.elapsed_ms);
  } else if (std::holds_alternative<TimedOut>(outcome)) {
    fail_at(timeout_failure(timeout_message), provider, model_id, settled.elapsed_ms);
  } else if (auto& result = std::get<service::image_analysis::ProviderResult<T>>(outcome);
             !result.ok()) {
    fail_at(service::image_analysis::provider_error_status(result.error()), provider, model_id,
            settled.elapsed_ms);
  } else {
    settled.value = std::move(result.value());
  }
  if (failure_) settled.failure = *failure_;
  co_return settled;
}

}  // namespace orvane::cortex::server::image_analysis
