/*
 * Turns a requested timeout into a point on the steady clock, without letting the addition
 * overflow.
 */
#include "server/image_analysis/provider_race.h"

namespace orvane::cortex::server::image_analysis {

std::chrono::steady_clock::time_point provider_deadline(std::int64_t timeout_ms,
                                                        std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  const milliseconds wait = timeout_ms >= 1 ? milliseconds(timeout_ms) : milliseconds(seconds(60));
  // Measured in milliseconds because converting a huge wait to the clock's finer ticks before the
  // comparison could itself overflow.
  const milliseconds room = duration_cast<milliseconds>(steady_clock::time_point::max() - now);
  if (wait >= room) return now + duration_cast<steady_clock::duration>(years(30));
  return now + wait;
}

}  // namespace orvane::cortex::server::image_analysis
