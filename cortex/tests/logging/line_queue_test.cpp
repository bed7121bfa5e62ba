// The line queue behind both log outputs: emitters never wait for the output; lines that find
// the queue full or that the output does not take are counted and said once it drains; an exit
// waits for the queued lines within its bound and no longer.

#include "logging/line_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::logging {
namespace {

using namespace std::chrono_literals;

// Lines written, behind a gate the test opens; each write answers with the next scripted
// delivery, then with `done`.
class ScriptedOutput final : public LineOutput {
 public:
  void open() { gate_.set_value(); }
  void script(std::vector<Delivery> deliveries) {
    std::lock_guard lock(mutex_);
    script_.assign(deliveries.begin(), deliveries.end());
  }

  Delivery write(const QueuedLine& line) override {
    opened_.wait();
    std::lock_guard lock(mutex_);
    ++calls_;
    if (!script_.empty()) {
      const Delivery delivery = script_.front();
      script_.pop_front();
      if (delivery != Delivery::done) return delivery;
    }
    written_.push_back(line.text);
    return Delivery::done;
  }

  std::string dropped_notice(std::uint64_t count,
                             std::chrono::system_clock::time_point) const override {
    return "dropped " + std::to_string(count) + "\n";
  }

  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
  std::mutex mutex_;
  std::deque<Delivery> script_;
  std::vector<std::string> written_;
  int calls_ = 0;
};

QueuedLine line(const std::string& text) { return {{}, text + "\n"}; }

TEST(LineQueue, AStuckOutputDropsNewLinesAndSaysSoOnceItDrains) {
  auto output = std::make_shared<ScriptedOutput>();
  LineQueue queue(output, {4, 1024});
  const auto started = std::chrono::steady_clock::now();
  int queued = 0;
  for (int i = 0; i < 100; ++i) queued += queue.push(line("line " + std::to_string(i))) ? 1 : 0;
  // The writer holds one line and four wait; the rest are dropped without waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_GE(queued, 4);
  EXPECT_LE(queued, 5);
  EXPECT_EQ(queue.dropped_lines(), static_cast<std::uint64_t>(100 - queued));

  output->open();
  ASSERT_TRUE(queue.wait_idle(5s));
  auto written = output->written();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(queued) + 1);
  EXPECT_EQ(written.front(), "line 0\n");
  EXPECT_EQ(written.back(), "dropped " + std::to_string(100 - queued) + "\n");

  // Said once: lines after the drain are written as they come, with no second notice.
  ASSERT_TRUE(queue.push(line("after")));
  ASSERT_TRUE(queue.wait_idle(5s));
  written = output->written();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(queued) + 2);
  EXPECT_EQ(written.back(), "after\n");
}

TEST(LineQueue, AnExitWaitsForTheQueuedLinesButNotForAStuckOutput) {
  auto output = std::make_shared<ScriptedOutput>();
  LineQueue queue(output, {16, 1024});
  ASSERT_TRUE(queue.push(line("first")));
  ASSERT_TRUE(queue.push(line("last")));
  // The output does not drain: the wait gives up at its bound.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.wait_idle(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Once it drains, the wait returns with every line written, the last one included.
  output->open();
  EXPECT_TRUE(queue.wait_idle(5s));
  EXPECT_EQ(output->written(), (std::vector<std::string>{"first\n", "last\n"}));
}

// A line the output does not take is dropped and counted like one that finds the queue full.
// The notice of an output that would block is tried again until it goes out, once; an output
// that is gone is not tried again (it would never take it).
TEST(LineQueue, LinesTheOutputDoesNotTakeAreCountedAndSaidOnce) {
  using Delivery = LineOutput::Delivery;
  struct Case {
    const char* name;
    std::vector<Delivery> script;  // answers to the writes of "a", "b", "c", then the notice's
    std::uint64_t dropped;
    std::vector<std::string> written;
    int writes;
  };
  const Case cases[] = {
      {"would block, then takes lines",
       {Delivery::done, Delivery::would_block, Delivery::would_block, Delivery::would_block},
       2,
       {"a\n", "dropped 2\n"},
       5},
      {"closed",
       {Delivery::closed, Delivery::closed, Delivery::closed, Delivery::closed},
       3,
       {},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = std::make_shared<ScriptedOutput>();
    output->script(c.script);
    LineQueue queue(output, {16, 1024});
    for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(queue.push(line(text)));
    output->open();
    ASSERT_TRUE(queue.wait_idle(5s));
    EXPECT_EQ(queue.dropped_lines(), c.dropped);
    EXPECT_EQ(output->written(), c.written);
    EXPECT_EQ(output->calls(), c.writes);
  }
}

// The owner's destruction is the exit: it waits for the queued lines, at most its bound (200 ms
// here), and drops what is left; a writer stuck in a write finishes that line alone.
TEST(LineQueue, AnExitWritesTheQueuedLinesWithinItsBoundAndNoLonger) {
  struct Case {
    const char* name;
    std::chrono::milliseconds opens_after;  // when the output takes lines
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"drains within the bound", 50ms, {"first\n", "last\n"}},
      {"stuck past the bound", 1000ms, {"first\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = std::make_shared<ScriptedOutput>();
    auto queue = std::make_unique<LineQueue>(output, LineQueue::Bounds{16, 1024, 200ms});
    ASSERT_TRUE(queue->push(line("first")));
    ASSERT_TRUE(queue->push(line("last")));
    std::thread opener([&output, after = c.opens_after] {
      std::this_thread::sleep_for(after);
      output->open();
    });
    const auto started = std::chrono::steady_clock::now();
    queue.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    opener.join();
    EXPECT_LT(took, 900ms);
    if (c.written.size() == 1) {
      EXPECT_GE(took, 150ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (output->written().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);  // a writer that went on would write "last" now
    EXPECT_EQ(output->written(), c.written);
  }
}

}  // namespace
}  // namespace orvane::cortex::logging
