/*
 * Gives each test its own runtime, engine double and semantic server. A test adjusts or replaces
 * the engine, calls start() to build the server around it, then makes calls through run(), which
 * blocks for the answer, or spawn(), which lets several overlap. The free helpers build image
 * requests whose bytes match their format hint.
 */
#pragma once

// A semantic server over an engine double on a real runtime, and checks of its answers.

#include "runtime/runtime.h"
#include "server/semantic/semantic.h"
#include "tests/support/answers.h"
#include "tests/support/fake_engine.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace orvane::cortex::testing {

class SemanticServerTest : public ::testing::Test {
 protected:
  // Must come before any use of server_, which is null until then. A second call replaces the
  // server and picks up the current engine_.
  void start(std::uint64_t batch_cap = 512,
             std::chrono::milliseconds batch_wait = std::chrono::milliseconds(25)) {
    server_ = server::semantic::spawn_image_batch_worker(
        runtime_.executor(), runtime_.blocking_pool(), engine_, batch_cap, batch_wait);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Starts the call on the runtime's workers; the future holds its answer.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
  }

  // Declared first and so destroyed last, after the server_ that was given its executor and pool.
  runtime::Runtime runtime_{runtime::RuntimeOptions{4}};
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<server::semantic::SemanticServer> server_;
};

using orvane::cortex::testing::expect_ok;
using orvane::cortex::testing::expect_status;

inline std::string rgba_bytes(std::uint32_t width, std::uint32_t height, char value = 9) {
  // Widening before multiplying keeps the product out of 32-bit arithmetic.
  return std::string(static_cast<std::size_t>(width) * height * 4, value);
}

inline semantic::EmbedImageRequest image_request(std::string request_id, std::uint32_t side = 2) {
  semantic::EmbedImageRequest request;
  request.set_request_id(std::move(request_id));
  request.set_image_bytes(rgba_bytes(side, side));
  request.set_image_format_hint("rgba8:" + std::to_string(side) + "x" + std::to_string(side));
  return request;
}

}  // namespace orvane::cortex::testing
