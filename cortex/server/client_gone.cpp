/*
 * Keeps a one-shot flag, the suspended waiters and the undo callbacks behind one mutex, in a state
 * that copies of the handle share. Signalling sets the flag and takes both lists in one locked
 * step, so a callback registered concurrently is either in the taken list or finds the flag set
 * and runs on its registrant's thread.
 */
#include "server/client_gone.h"

#include "runtime/wait_queue.h"

#include <mutex>
#include <utility>
#include <vector>

namespace orvane::cortex::server {

struct ClientGone::State {
  std::mutex mutex;
  bool signalled = false;
  runtime::detail::WaitQueue waiters;
  std::vector<std::function<void()>> undos;
};

ClientGone::ClientGone() : state_(std::make_shared<State>()) {}

void ClientGone::signal() const {
  std::vector<runtime::detail::WaitCompletion> woken;
  std::vector<std::function<void()>> undos;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->signalled) return;
    state_->signalled = true;
    woken = state_->waiters.take_all();
    undos.swap(state_->undos);
  }
  // Run after the lock is released, so an undo may call back into this object without deadlocking
  // on the mutex.
  for (auto& undo : undos) undo();
  // Posted to each waiter's own executor: the reactor's thread runs none of the handler.
  runtime::detail::complete_all(std::move(woken));
}

void ClientGone::on_signal(std::function<void()> undo) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->signalled) {
      state_->undos.push_back(std::move(undo));
      return;
    }
  }
  undo();
}

bool ClientGone::signalled() const {
  std::lock_guard lock(state_->mutex);
  return state_->signalled;
}

asio::awaitable<void> ClientGone::wait() const {
  auto wait = runtime::detail::wait_until(state_, &State::waiters,
                                          [](const State& state) { return state.signalled; });
  co_await std::move(wait);
}

}  // namespace orvane::cortex::server
