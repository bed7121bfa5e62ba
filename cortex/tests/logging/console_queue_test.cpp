// The console queue: emitters never wait for standard output; a full output drops lines,
// counted, and says so once when it drains.

#include "logging/console_queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_output.h"

namespace orvane::cortex::logging {
namespace {

using namespace std::chrono_literals;

// Lines written, behind a gate the test opens.
struct GatedOutput {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::mutex mutex;
  std::vector<std::string> written;

  ConsoleQueue::Writer writer() {
    return [this](std::string_view line) {
      opened.wait();
      std::lock_guard lock(mutex);
      written.emplace_back(line);
    };
  }
  std::vector<std::string> wait_for(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (written.size() >= count) return written;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mutex);
    return written;
  }
};

TEST(ConsoleQueue, AStuckOutputDropsNewLinesAndSaysSoOnceItDrains) {
  GatedOutput output;
  {
    ConsoleQueue queue({output.writer(), 4, 1024});
    const auto started = std::chrono::steady_clock::now();
    int queued = 0;
    for (int i = 0; i < 100; ++i) queued += queue.push("line " + std::to_string(i) + "\n") ? 1 : 0;
    // The writer holds one line and four wait; the rest are dropped without waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_GE(queued, 4);
    EXPECT_LE(queued, 5);
    EXPECT_EQ(queue.dropped_lines(), static_cast<std::uint64_t>(100 - queued));

    output.open.set_value();
    const auto written = output.wait_for(static_cast<std::size_t>(queued) + 1);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(queued) + 1);
    EXPECT_EQ(written.front(), "line 0\n");
    EXPECT_EQ(written.back(), dropped_console_lines_notice(100 - queued));
    EXPECT_EQ(written.back(), "orvane_cortex: " + std::to_string(100 - queued) +
                                  " console lines dropped while standard output was full\n");

    // Said once: lines after the drain are written as they come, with no second notice.
    ASSERT_TRUE(queue.push("after\n"));
    const auto later = output.wait_for(written.size() + 1);
    ASSERT_EQ(later.size(), written.size() + 1);
    EXPECT_EQ(later.back(), "after\n");
  }
}

TEST(ConsoleQueue, AnExitWaitsForTheQueuedLinesButNotForAStuckOutput) {
  GatedOutput output;
  ConsoleQueue queue({output.writer(), 16, 1024});
  ASSERT_TRUE(queue.push("first\n"));
  ASSERT_TRUE(queue.push("last\n"));
  // The output does not drain: the wait gives up at its bound.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.wait_idle(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Once it drains, the wait returns with every line written, the last one included.
  output.open.set_value();
  EXPECT_TRUE(queue.wait_idle(5s));
  std::lock_guard lock(output.mutex);
  EXPECT_EQ(output.written, (std::vector<std::string>{"first\n", "last\n"}));
}

TEST(ConsoleQueue, ThePipeNobodyReadsNeverHoldsTheEmitterNorItsOwner) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The write end lives as long as the writer does: the pipe reads as ended once its thread
  // has left.
  auto write_end = std::shared_ptr<int>(new int(ends[1]), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  const std::string line(1024, 'x');
  const auto started = std::chrono::steady_clock::now();
  {
    ConsoleQueue queue({[write_end](std::string_view text) { base::write_all(*write_end, text); },
                        100, 1024 * 1024});
    write_end.reset();
    // Far more than the pipe and the queue hold together.
    for (int i = 0; i < 2000; ++i) queue.push(line + "\n");
    EXPECT_GT(queue.dropped_lines(), 0u);
  }  // the owner leaves while the writer is stuck in its write
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Draining the pipe lets the stuck write end; the writer then leaves without writing the
  // lines still queued when its owner went.
  std::size_t total = 0;
  std::string chunk(65536, '\0');
  for (;;) {
    pollfd readable{ends[0], POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "the writer did not leave";
    const ssize_t got = ::read(ends[0], chunk.data(), chunk.size());
    ASSERT_GE(got, 0);
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  ::close(ends[0]);
  EXPECT_LT(total, 2000 * (line.size() + 1) / 2);
}

}  // namespace
}  // namespace orvane::cortex::logging
