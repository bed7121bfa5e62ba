#pragma once

// A handler whose whole answer is one job on the blocking pool: the job's reply, or, when the
// job fails (it throws, or never runs because the pool shut down), the failure policy of
// handler_failure.h, so that such a failure is logged at the service's target and not only
// answered.

#include "runtime/blocking_pool.h"
#include "server/handler.h"
#include "server/handler_failure.h"

#include <asio/awaitable.hpp>

#include <string>
#include <utility>

namespace orvane::cortex::server {

// `method` and `log_target` are owned by the task: it outlives the caller's frame.
template <typename Response, typename Job>
asio::awaitable<Answer<Response>> answer_on_pool(runtime::BlockingPool& pool, Job job,
                                                 std::string method, std::string log_target) {
  auto task = runtime::run_blocking(pool, std::move(job));
  auto done = co_await std::move(task);
  if (!done) co_return blocking_job_failure(done.error(), method, log_target);
  co_return Answer<Response>(std::move(done).value());
}

}  // namespace orvane::cortex::server
