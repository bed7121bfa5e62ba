#pragma once

// The wait of an image-analysis call: the provider operation under the request's deadline,
// raced against CancelTask's signal, in one race. The losers are abandoned, which ends the
// provider's work at its next wait. Run it on a strand: the racing operations share the
// coroutine's executor. A client that goes away is the route's race (`unless_gone`), which
// abandons this one where it waits.

#include "runtime/first_to_end.h"
#include "service/ai_runtime/cancellation_registry.h"
#include "service/image_analysis/image_analysis_provider.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace orvane::cortex::server::image_analysis {

struct Cancelled {};
struct TimedOut {};

template <typename T>
using RaceOutcome = std::variant<Cancelled, TimedOut, service::image_analysis::ProviderResult<T>>;

// `timeout_ms` from `now` when it is 1 or more, else 60 seconds; a deadline past the clock's
// range is 30 years ahead, which waits without a practical bound.
std::chrono::steady_clock::time_point provider_deadline(std::int64_t timeout_ms,
                                                        std::chrono::steady_clock::time_point now);

// Without a cancel receiver the call cannot be cancelled by CancelTask (the model list). The
// first to end decides (runtime::first_to_end): a call that throws ends the race at once with
// its exception, rather than waiting for the deadline.
template <typename T>
asio::awaitable<RaceOutcome<T>> race_provider_call(
    asio::awaitable<service::image_analysis::ProviderResult<T>> call,
    service::ai_runtime::CancelReceiver* cancel, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto timeout = timer.async_wait(asio::use_awaitable);
  std::optional<service::image_analysis::ProviderResult<T>> finished;
  auto provider = runtime::park(std::move(call), finished);
  RaceOutcome<T> outcome = TimedOut{};
  if (cancel == nullptr) {
    auto race = runtime::first_to_end(std::move(provider), std::move(timeout));
    const std::size_t first = co_await std::move(race);
    if (first == 0) outcome = std::move(*finished);
  } else {
    auto cancelled = cancel->async_wait(asio::use_awaitable);
    auto race =
        runtime::first_to_end(std::move(cancelled), std::move(provider), std::move(timeout));
    const std::size_t first = co_await std::move(race);
    // The cancel is looked at first: a signal that is there when the task wakes wins over a
    // result that is ready too. A result wins over a deadline that passed at the same time.
    if (first == 0 || cancel->status() != runtime::oneshot::Status::pending) {
      outcome = Cancelled{};
    } else if (first == 1) {
      outcome = std::move(*finished);
    }
  }
  co_return outcome;
}

}  // namespace orvane::cortex::server::image_analysis
