/*
 * Counts events and logs them in one line when due; it has no timer, so a line appears only when
 * note() or flush() is called late enough.
 */
#include "server/held_back_warning.h"

#include "logging/logging.h"

#include <algorithm>
#include <utility>

namespace orvane::cortex::server {
namespace {

constexpr std::string_view kLogTarget = "orvane_cortex::server";

}  // namespace

HeldBackWarning::HeldBackWarning(Text text, Clock::duration interval)
    : text_(std::move(text)), interval_(interval) {}

void HeldBackWarning::note(Clock::time_point now) {
  if (held_back_++ == 0) first_held_ = now;
  flush(now);
}

void HeldBackWarning::flush(Clock::time_point now) {
  const auto at = due();
  if (!at || now < *at) return;
  logging::warn(kLogTarget, text_(held_back_));
  held_back_ = 0;
  last_logged_ = now;
}

std::optional<HeldBackWarning::Clock::time_point> HeldBackWarning::due() const {
  if (held_back_ == 0) return std::nullopt;
  const auto gathered = first_held_ + kGathering;
  // With a 10 s interval and a line logged at 5 s, an event at 6 s is due at 15 s, one at 20 s at
  // 21 s.
  return last_logged_ ? std::max(gathered, *last_logged_ + interval_) : gathered;
}

}  // namespace orvane::cortex::server
