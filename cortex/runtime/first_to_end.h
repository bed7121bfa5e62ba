#pragma once

// Operations raced so that the first to end decides, whether it ended with its result or with a
// failure: the others are cancelled at the wait they are in, and awaited, before the race ends.
// (asio's `||` operator waits for the first success instead, so an operation that failed would
// leave the race waiting on the others.) The route's race with the client and a provider call's
// race with its deadline and CancelTask are this one.
//
// The race is compiled once, for operations without a value; one with a value parks it beside
// the race (`park`).

#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace orvane::cortex::runtime {

// The index (from 0) of the operation that ended first; a failure it ended with is rethrown.
// The operations run on the awaiting task's executor.
asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first,
                                          asio::awaitable<void> second);
asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first, asio::awaitable<void> second,
                                          asio::awaitable<void> third);

// `call` as an operation without a value: its value lands in `parked` when it ends. The
// parking frame ends before the race does, so `parked` only has to outlive the race.
template <typename T>
asio::awaitable<void> park(asio::awaitable<T> call, std::optional<T>& parked) {
  auto value = co_await std::move(call);
  parked.emplace(std::move(value));
}

}  // namespace orvane::cortex::runtime
