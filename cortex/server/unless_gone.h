#pragma once

// A call's work raced with its client's departure. A call still waiting (for a lock, a job
// slot, a preparation) when its client goes leaves that queue at once; a job already on the
// blocking pool finishes there and its result is dropped. The call then ends unanswered, as
// the router treats every departed client.

#include "server/client_gone.h"
#include "server/handler_failure.h"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvane::cortex::server {

namespace detail {
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> call) {
  co_return co_await std::move(call);
}
}  // namespace detail

// `call`, given up (operation_aborted) when the client goes away first.
template <typename T>
asio::awaitable<T> unless_gone(asio::awaitable<T> call, ClientGone gone) {
  using namespace asio::experimental::awaitable_operators;
  // In an optional: a race needs a default for the side that lost.
  auto answering = detail::as_optional(std::move(call));
  auto departing = gone.wait();
  auto race = std::move(answering) || std::move(departing);
  auto raced = co_await std::move(race);
  if (raced.index() != 0 || !std::get<0>(raced)) {
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return std::move(*std::get<0>(raced));
}

// `job` as a pool job that does nothing but fail with kCallEnded when its call has ended by
// the time a thread takes it up: a queued job whose client left is not run.
template <typename Job>
auto unless_ended(Job job, ClientGone gone) {
  return [job = std::move(job), gone = std::move(gone)]() mutable {
    if (gone.signalled()) throw std::runtime_error(std::string(kCallEnded));
    return job();
  };
}

}  // namespace orvane::cortex::server
