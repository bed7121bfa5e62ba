#pragma once

// Runs one coroutine to its end on the calling thread, with an io_context of its own.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <utility>

namespace orvane::cortex::testing {

template <typename T>
T run_to_completion(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace orvane::cortex::testing
