#pragma once

// The wait of an image-analysis call: the provider operation under the request's deadline,
// raced against CancelTask's signal, in one race. The losers are abandoned, which ends the
// provider's work at its next wait. Run it on a strand: the racing operations share the
// coroutine's executor. A client that goes away is the route's race (`unless_gone`), which
// abandons this one where it waits.

#include "service/ai_runtime/cancellation_registry.h"
#include "service/image_analysis/image_analysis_provider.h"

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <system_error>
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

namespace detail {

// A struct, not a variant: the race operator would flatten a variant into its own.
template <typename T>
struct Caught {
  std::variant<service::image_analysis::ProviderResult<T>, std::exception_ptr> finished;
};

// The race operator waits for the first operation that succeeds, so a provider call that
// failed by an exception would wait for the deadline; carried out as a value it ends the race
// at once and is rethrown after it.
template <typename T>
asio::awaitable<Caught<T>> caught(
    asio::awaitable<service::image_analysis::ProviderResult<T>> call) {
  try {
    auto result = co_await std::move(call);
    co_return Caught<T>{std::move(result)};
  } catch (...) {
    co_return Caught<T>{std::current_exception()};
  }
}

template <typename T>
service::image_analysis::ProviderResult<T> result_of(Caught<T> caught) {
  if (auto* failure = std::get_if<std::exception_ptr>(&caught.finished)) {
    std::rethrow_exception(*failure);
  }
  return std::get<0>(std::move(caught.finished));
}

}  // namespace detail

// Without a cancel receiver the call cannot be cancelled by CancelTask (the model list). A
// call that throws ends the race at once with its exception.
template <typename T>
asio::awaitable<RaceOutcome<T>> race_provider_call(
    asio::awaitable<service::image_analysis::ProviderResult<T>> call,
    service::ai_runtime::CancelReceiver* cancel, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto timeout = timer.async_wait(asio::use_awaitable);
  auto provider = detail::caught(std::move(call));
  RaceOutcome<T> outcome = TimedOut{};
  if (cancel == nullptr) {
    auto race = std::move(provider) || std::move(timeout);
    auto winner = co_await std::move(race);
    static_assert(std::variant_size_v<decltype(winner)> == 2, "provider, deadline");
    if (winner.index() == 0) outcome = detail::result_of<T>(std::get<0>(std::move(winner)));
  } else {
    auto cancelled = cancel->async_wait(asio::use_awaitable);
    auto race = std::move(cancelled) || std::move(provider) || std::move(timeout);
    auto winner = co_await std::move(race);
    static_assert(std::variant_size_v<decltype(winner)> == 3, "cancel, provider, deadline");
    // The cancel is looked at first: a signal that is there when the task wakes wins over a
    // result that is ready too. A result wins over a deadline that passed at the same time.
    if (winner.index() == 0 || cancel->status() != runtime::oneshot::Status::pending) {
      outcome = Cancelled{};
    } else if (winner.index() == 1) {
      outcome = detail::result_of<T>(std::get<1>(std::move(winner)));
    }
  }
  co_return outcome;
}

}  // namespace orvane::cortex::server::image_analysis
