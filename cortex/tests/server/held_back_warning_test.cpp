// The gate's rate-limited warning: a burst is reported whole in one line once it has been
// gathered, and what comes later as soon as the interval has passed, without waiting for
// another event.

#include "server/held_back_warning.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::server {
namespace {

using namespace std::chrono_literals;
using Clock = HeldBackWarning::Clock;

constexpr char kTarget[] = "orvane_cortex::server";

TEST(HeldBackWarning, ReportsEveryEventHeldBack) {
  logging::LogCapture capture;
  HeldBackWarning warning([](std::size_t count) { return "closed " + std::to_string(count); }, 10s);
  const auto messages = [&] { return capture.messages_for(kTarget); };
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(warning.due());
  // A burst of 221 within 221 ms: one line a second after its first event.
  for (int i = 0; i < 221; ++i) warning.note(start + std::chrono::milliseconds(i));
  EXPECT_TRUE(messages().empty());
  ASSERT_TRUE(warning.due());
  EXPECT_EQ(*warning.due(), start + 1s);
  warning.flush(start + 999ms);
  EXPECT_TRUE(messages().empty());
  warning.flush(start + 1s);
  EXPECT_EQ(messages(), std::vector<std::string>{"closed 221"});
  EXPECT_FALSE(warning.due()) << "nothing held back";

  // Two more within the interval: reported together once it has passed.
  warning.note(start + 2s);
  warning.note(start + 5s);
  EXPECT_EQ(*warning.due(), start + 11s);
  warning.flush(start + 10s);
  EXPECT_EQ(messages().size(), 1u);
  warning.flush(start + 11s);
  EXPECT_EQ(messages(), (std::vector<std::string>{"closed 221", "closed 2"}));

  // After a quiet interval, a lone event is gathered for a second only.
  warning.note(start + 30s);
  warning.flush(start + 31s);
  EXPECT_EQ(messages().back(), "closed 1");
}

}  // namespace
}  // namespace orvane::cortex::server
