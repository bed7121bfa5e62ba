#pragma once

// The event of a client that went away (reset, deadline, cancel) before its call's status
// reached it: while the handler works, or after it answered, when the answer could not go out
// (a client that grants the reply no room and leaves). The call's reactor signals it once,
// from whatever thread gRPC reports the cancel on; a handler that asks for it awaits it in a
// race with its own work, so a departed client ends the work at once instead of at the next
// look, and a handler whose reply hands something over undoes it when the signal comes.
//
// Copies share one signal. A wait that starts after the signal completes at once; a wait that
// loses a race (its task is cancelled) leaves nothing behind, and a later signal finds no one.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace orvane::cortex::server {

class ClientGone {
 public:
  ClientGone();

  // The first call counts; later ones do nothing.
  void signal() const;
  bool signalled() const;

  // Runs `undo` once when the signal comes: at once, on this thread, when it already came, else
  // on the thread that signals. For what only the reply hands over (a session): the signal
  // after an answer means the answer never reached its client. Dropped unrun with the call.
  void on_signal(std::function<void()> undo) const;

  // Completes on the awaiting task's executor once the signal is there. Cancelling the task
  // throws operation_aborted in it and drops its wait.
  asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::cortex::server
