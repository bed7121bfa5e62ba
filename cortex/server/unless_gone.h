#pragma once

// A call's work raced with its client's departure: the one race with the client, which the
// route helper (`handler_route`) runs around every handler. Whichever ends first ends the
// race. Work that ends first, with its answer or with a failure, is the call's outcome at
// once; a client that leaves first has the work abandoned at its current wait (a lock, a job
// slot, a preparation: their queues are left at once; a job already on the blocking pool
// finishes there and its result is dropped) and the race ends with operation_aborted, which
// the route helper reads as a call that nobody will hear.
//
// The race itself is compiled once (runtime::first_to_end), for work without a value;
// `unless_gone<T>` only parks the value beside it, so each route instantiates two small
// coroutines and no race.

#include "runtime/first_to_end.h"
#include "server/client_gone.h"
#include "server/handler_failure.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::cortex::server {

// `work`, given up (operation_aborted) when the client goes away first. A failure of `work`
// is rethrown as soon as it happens.
asio::awaitable<void> unless_gone(asio::awaitable<void> work, ClientGone gone);

// `call`'s value, or operation_aborted when the client goes away first.
template <typename T>
asio::awaitable<T> unless_gone(asio::awaitable<T> call, ClientGone gone) {
  std::optional<T> parked;
  auto work = runtime::park(std::move(call), parked);
  auto race = unless_gone(std::move(work), std::move(gone));
  co_await std::move(race);
  co_return std::move(*parked);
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
