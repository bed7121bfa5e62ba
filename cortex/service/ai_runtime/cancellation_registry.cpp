/*
 * Keeps a mutex-guarded table from request id to the senders of the tasks running under it.
 * Registering puts a sender in the table and hands the receiver to the task; cancelling takes out
 * the id's whole list and signals each sender. A registration holds the table's state by shared
 * pointer, so it can still remove its entry after the registry is gone.
 */
#include "service/ai_runtime/cancellation_registry.h"

#include <algorithm>
#include <utility>

namespace orvane::cortex::service::ai_runtime {

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::RegistryState> state,
                                                   std::string request_id, std::uint64_t token,
                                                   CancelReceiver receiver)
    : state_(std::move(state)),
      request_id_(std::move(request_id)),
      token_(token),
      receiver_(std::move(receiver)) {}

CancellationRegistration::~CancellationRegistration() {
  // A destructor may not let an exception out, or the process would end.
  try {
    unregister();
  } catch (const runtime::LockPoisoned&) {
    // The table is out of reach for good; the entry's sender stays with it.
  }
}

void CancellationRegistration::unregister() {
  if (!state_) return;
  // Emptying `state_` makes a second call, such as the destructor's after an explicit one, return
  // at once.
  auto state = std::move(state_);
  // Declared outside the locked block, so the sender is destroyed after the lock is released.
  runtime::oneshot::Sender<CancelSignal> released{nullptr};
  {
    auto table = state->lock();
    auto it = table->by_id.find(request_id_);
    if (it == table->by_id.end()) return;
    auto& entries = it->second;
    auto own = std::find_if(entries.begin(), entries.end(),
                            [&](const detail::RegistryEntry& e) { return e.token == token_; });
    if (own == entries.end()) return;  // already cancelled
    released = std::move(own->sender);
    entries.erase(own);
    // Dropping an empty list keeps finished ids from piling up and lets `cancel` answer false for
    // them.
    if (entries.empty()) table->by_id.erase(it);
  }
}

CancellationRegistry::CancellationRegistry()
    : state_(std::make_shared<detail::RegistryState>(std::string(kLockName))) {}

CancellationRegistration CancellationRegistry::register_task(std::string_view request_id) {
  auto [sender, receiver] = runtime::oneshot::channel<CancelSignal>();
  std::string id(request_id);
  std::uint64_t token;
  {
    auto table = state_->lock();
    // Taken under the lock, so no two entries share a token even when they share an id.
    token = table->next_token++;
    table->by_id[id].push_back({token, std::move(sender)});
  }
  return CancellationRegistration(state_, std::move(id), token, std::move(receiver));
}

bool CancellationRegistry::cancel(std::string_view request_id) {
  std::vector<detail::RegistryEntry> cancelled;
  {
    auto table = state_->lock();
    auto it = table->by_id.find(std::string(request_id));
    if (it == table->by_id.end()) return false;
    cancelled = std::move(it->second);
    table->by_id.erase(it);
  }
  // Sent after the lock is released, so a task woken by the signal can unregister without waiting
  // on this call.
  for (auto& entry : cancelled) entry.sender.send(CancelSignal{});
  return !cancelled.empty();
}

std::size_t CancellationRegistry::registered(std::string_view request_id) {
  auto table = state_->lock();
  auto it = table->by_id.find(std::string(request_id));
  return it == table->by_id.end() ? 0 : it->second.size();
}

}  // namespace orvane::cortex::service::ai_runtime
