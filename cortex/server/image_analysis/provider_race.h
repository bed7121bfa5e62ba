#pragma once

// The wait of an image-analysis call: the provider operation under the request's deadline,
// raced against the call's cancel signal. The losers are abandoned, which ends the provider's
// work at its next wait. Run it on a strand: the racing operations share the coroutine's
// executor.

#include "service/ai_runtime/cancellation_registry.h"
#include "service/image_analysis/image_analysis_provider.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>

namespace orvane::cortex::server::image_analysis {

struct Cancelled {};
struct TimedOut {};

template <typename T>
using RaceOutcome = std::variant<Cancelled, TimedOut, service::ProviderResult<T>>;

// `timeout_ms` from `now` when it is 1 or more, else 60 seconds; a deadline past the clock's
// range is 30 years ahead, which waits without a practical bound.
std::chrono::steady_clock::time_point provider_deadline(std::int64_t timeout_ms,
                                                        std::chrono::steady_clock::time_point now);

// Without a cancel receiver the call cannot be cancelled (the model list).
template <typename T>
asio::awaitable<RaceOutcome<T>> race_provider_call(asio::awaitable<service::ProviderResult<T>> call,
                                                   service::CancelReceiver* cancel,
                                                   std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto timeout = timer.async_wait(asio::use_awaitable);
  if (cancel == nullptr) {
    auto race = std::move(call) || std::move(timeout);
    auto winner = co_await std::move(race);
    if (winner.index() == 0) co_return std::get<0>(std::move(winner));
    co_return TimedOut{};
  }
  auto cancelled = cancel->async_wait(asio::use_awaitable);
  auto race = std::move(cancelled) || std::move(call) || std::move(timeout);
  auto winner = co_await std::move(race);
  static_assert(std::variant_size_v<decltype(winner)> == 3, "cancel, provider, deadline");
  // The cancel branch is looked at first: a signal that is there when the task wakes wins over
  // a result that is ready too. A result wins over a deadline that passed at the same time.
  if (winner.index() == 0 || cancel->status() != runtime::oneshot::Status::pending) co_return Cancelled{};
  if (winner.index() == 1) co_return std::get<1>(std::move(winner));
  co_return TimedOut{};
}

}  // namespace orvane::cortex::server::image_analysis
