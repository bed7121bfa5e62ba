#include "server/unless_gone.h"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <system_error>

namespace orvane::cortex::server {

asio::awaitable<void> unless_gone(asio::awaitable<void> work, ClientGone gone) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto departing = gone.wait();
  // The first to end, whether it succeeded or failed, decides; the other is cancelled and
  // awaited before the group completes. (The `||` operator waits for a success instead, so a
  // failed handler would wait for its client to leave and read as abandoned.)
  auto group =
      ex::make_parallel_group(asio::co_spawn(executor, std::move(work), ex::deferred),
                              asio::co_spawn(executor, std::move(departing), ex::deferred));
  auto race = group.async_wait(ex::wait_for_one(), asio::use_awaitable);
  auto [order, work_failure, departure_failure] = co_await std::move(race);
  (void)departure_failure;
  if (order[0] == 1) throw std::system_error(asio::error::operation_aborted);
  if (work_failure) std::rethrow_exception(work_failure);
}

}  // namespace orvane::cortex::server
