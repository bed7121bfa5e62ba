#pragma once

// Lets the editor cancel a running task by its request id. A task registers its request id
// and keeps the returned registration while it works; CancelTask signals every task
// registered under the id. Each registration is an entry of its own: tasks that share an id
// (the empty id included) never cancel or unregister one another, and a registration that is
// destroyed (the task ended, or was abandoned because its client went away) removes exactly
// its own entry.

#include "runtime/oneshot.h"
#include "runtime/poisonable_mutex.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orvane::cortex::service::ai_runtime {

using CancelSignal = std::monostate;
using CancelReceiver = runtime::oneshot::Receiver<CancelSignal>;

namespace detail {

struct RegistryEntry {
  std::uint64_t token;
  runtime::oneshot::Sender<CancelSignal> sender;
};

struct RegistryTable {
  std::unordered_map<std::string, std::vector<RegistryEntry>> by_id;
  std::uint64_t next_token = 1;
};

using RegistryState = runtime::PoisonableMutex<RegistryTable>;

}  // namespace detail

class CancellationRegistration {
 public:
  CancellationRegistration(CancellationRegistration&&) noexcept = default;
  CancellationRegistration& operator=(CancellationRegistration&&) = delete;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration();

  // Completes when the task is cancelled, or when its entry went away without a signal;
  // either way the task is to stop.
  CancelReceiver& receiver() { return receiver_; }
  const std::string& request_id() const { return request_id_; }

  // Removes this registration's own entry; later calls do nothing. Throws LockPoisoned
  // ("cancellation registry mutex poisoned").
  void unregister();

 private:
  friend class CancellationRegistry;
  CancellationRegistration(std::shared_ptr<detail::RegistryState> state, std::string request_id,
                           std::uint64_t token, CancelReceiver receiver);

  std::shared_ptr<detail::RegistryState> state_;
  std::string request_id_;
  std::uint64_t token_;
  CancelReceiver receiver_;
};

class CancellationRegistry {
 public:
  static constexpr std::string_view kLockName = "cancellation registry";

  CancellationRegistry();
  CancellationRegistry(const CancellationRegistry&) = delete;
  CancellationRegistry& operator=(const CancellationRegistry&) = delete;

  CancellationRegistration register_task(std::string_view request_id);

  // Signals and removes every live registration under the id; true when there was one.
  bool cancel(std::string_view request_id);

  // Number of live registrations under the id.
  std::size_t registered(std::string_view request_id);

 private:
  std::shared_ptr<detail::RegistryState> state_;
};

}  // namespace orvane::cortex::service::ai_runtime
