#pragma once

// A warning about events that come in bursts (connections refused or closed by the gate),
// logged at most once per interval and always with every event held back since the last one:
// the events of a burst are gathered for a moment and reported in one line, and events after
// it as soon as the interval has passed, whether or not another event follows. The owner
// calls `flush` when `due` says.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace orvane::cortex::server {

class HeldBackWarning {
 public:
  using Clock = std::chrono::steady_clock;
  // The warning's text for a number of events.
  using Text = std::function<std::string(std::size_t count)>;

  // How long the first event of a burst waits for the rest.
  static constexpr auto kGathering = std::chrono::seconds(1);

  HeldBackWarning(Text text, Clock::duration interval);

  // One more event at `now`.
  void note(Clock::time_point now);
  // Logs the events held back once they are due.
  void flush(Clock::time_point now);
  // When flush has something to log; nothing while no event is held back.
  std::optional<Clock::time_point> due() const;

 private:
  Text text_;
  Clock::duration interval_;
  std::optional<Clock::time_point> last_logged_;
  Clock::time_point first_held_{};
  std::size_t held_back_ = 0;
};

}  // namespace orvane::cortex::server
