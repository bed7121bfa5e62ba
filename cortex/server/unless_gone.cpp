#include "server/unless_gone.h"

#include "runtime/first_to_end.h"

#include <asio/error.hpp>

#include <system_error>

namespace orvane::cortex::server {

asio::awaitable<void> unless_gone(asio::awaitable<void> work, ClientGone gone) {
  auto departing = gone.wait();
  // The first to end, whether it succeeded or failed, decides: a failed handler must not wait
  // for its client to leave and read as abandoned.
  auto race = runtime::first_to_end(std::move(work), std::move(departing));
  const std::size_t first = co_await std::move(race);
  if (first == 1) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace orvane::cortex::server
