/*
 * Runs two or three operations side by side as one parallel group and returns the index of the one
 * that ended first. Both public overloads only forward to the race template, which starts the
 * operations, waits until the others have ended too, and then looks at the winner's outcome.
 */
#include "runtime/first_to_end.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <tuple>

namespace orvane::cortex::runtime {

namespace {

template <typename... Operations>
asio::awaitable<std::size_t> race(Operations... operations) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto group =
      ex::make_parallel_group(asio::co_spawn(executor, std::move(operations), ex::deferred)...);
  auto waiting = group.async_wait(ex::wait_for_one(), asio::use_awaitable);
  // The completion order, then each operation's failure (null when it ended well).
  auto ended = co_await std::move(waiting);
  // The order array lists indices by completion: if the second operation ends first it begins with
  // 1, and 1 is returned.
  const std::size_t first = std::get<0>(ended)[0];
  const auto failures = std::apply(
      [](const auto&, const auto&... failure) {
        return std::array<std::exception_ptr, sizeof...(failure)>{failure...};
      },
      ended);
  // Only the winner's failure counts; those of the others, usually from being cancelled, are
  // dropped.
  if (failures[first]) std::rethrow_exception(failures[first]);
  co_return first;
}

}  // namespace

asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first,
                                          asio::awaitable<void> second) {
  return race(std::move(first), std::move(second));
}

asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first, asio::awaitable<void> second,
                                          asio::awaitable<void> third) {
  return race(std::move(first), std::move(second), std::move(third));
}

}  // namespace orvane::cortex::runtime
