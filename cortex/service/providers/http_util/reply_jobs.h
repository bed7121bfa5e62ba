#pragma once

// Where the reading of a provider reply runs. A reply may hold 16 MiB, and its excerpt, its
// answer and the cleaning of what the answer says cost what its size does, so with a pool
// that work runs there, a few calls at a time, and never holds an io_context thread; the calls
// beyond wait for a slot without a thread. Without a pool it runs on the calling thread.
//
// A job owns what it reads (the reply, the credential, a stream's reader, handed back with the
// result) or borrows what outlives the pool's jobs (the dialect: the providers outlive the
// runtime that owns the pool), never a part of the awaiting frame, which may be gone before
// the job ends.

#include "runtime/blocking_pool.h"
#include "runtime/job_slots.h"
#include "service/image_analysis/image_analysis_provider.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

namespace orvane::cortex::service::providers::http_util {

// Replies read at once in the process.
inline constexpr std::size_t kReplyReadSlots = 4;
// A reply of at most this many bytes is read on the calling thread: it costs less than the hop
// to the pool and back, and a burst of small calls starts no pool threads.
inline constexpr std::size_t kInlineReplyBytes = 64 * 1024;

// `pool` for a reply of `body_bytes`, or none for a small one.
runtime::BlockingPool* pool_for(runtime::BlockingPool* pool, std::size_t body_bytes);

const runtime::JobSlots& reply_read_slots();

// The error of a reading the pool never finished (it shut down first, say).
image_analysis::ProviderError unread_reply(const std::string& failure);

// `job()` (a ProviderResult) on `pool` under one of the kReplyReadSlots, or on the calling
// thread without a pool. Pass pool_for(pool, size).
template <typename Job>
asio::awaitable<std::invoke_result_t<Job&>> read_reply_on(runtime::BlockingPool* pool, Job job) {
  if (!pool) co_return job();
  auto acquire = reply_read_slots().acquire();
  const runtime::JobSlots::Slot slot = co_await std::move(acquire);
  auto reading = runtime::run_blocking(*pool, std::move(job));
  auto read = co_await std::move(reading);
  if (!read) co_return unread_reply(read.error());
  co_return std::move(read).value();
}

}  // namespace orvane::cortex::service::providers::http_util
