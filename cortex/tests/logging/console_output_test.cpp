// The console's queue on a real pipe: a full standard output, blocking or not, never holds the
// emitter; what it does not take is counted and said once it drains; the queue holds at most
// 8 MiB.

#include "logging/console_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::logging {
namespace {

using namespace std::chrono_literals;

// A pipe whose ends close with it.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  explicit Pipe(int write_flags = 0) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    write_end = ends[1];
    if (write_flags != 0) ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | write_flags);
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads what is there now, waiting at most `wait` for the first byte.
  std::string read_some(std::chrono::milliseconds wait) const {
    pollfd readable{read_end, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) != 1) return {};
    std::string chunk(65536, '\0');
    const ssize_t got = ::read(read_end, chunk.data(), chunk.size());
    chunk.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return chunk;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "a line without its end";
  return lines;
}

std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Standard output in non-blocking mode, a pipe not read for a while: a write that would block
// costs its line, counted; the writer waits for room without spinning, and once the output is
// read again every line is either written whole or counted in one notice.
TEST(ConsoleOutput, ANonBlockingOutputNotReadForAWhileDropsLinesAndSaysSoOnceItDrains) {
  Pipe pipe(O_NONBLOCK);
  auto queue = start_console_queue(pipe.write_end);
  constexpr int kLines = 4000;  // 400 KB: far more than the pipe holds
  for (int i = 0; i < kLines; ++i) {
    std::string text = "line " + std::to_string(i) + " ";
    text.resize(99, 'x');
    queue->push({{}, text + "\n"});
  }
  const auto cpu_before = cpu_time();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(cpu_time() - cpu_before, 200ms) << "the writer spins on the full output";

  std::string output;
  while (!queue->wait_idle(0ms)) output += pipe.read_some(100ms);
  const std::uint64_t dropped = queue->dropped_lines();
  ASSERT_GT(dropped, 0u);
  ASSERT_TRUE(queue->push({{}, "after\n"}));
  while (!queue->wait_idle(0ms)) output += pipe.read_some(100ms);
  output += pipe.read_some(0ms);

  const std::vector<std::string> lines = lines_of(output);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "after");
  EXPECT_EQ(lines[lines.size() - 2] + "\n", dropped_console_lines_notice(dropped));
  // The lines before the notice are whole, in order, and with the dropped ones make up all.
  int previous = -1;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), 99u) << lines[i];
    const int number = std::stoi(lines[i].substr(5));
    EXPECT_GT(number, previous);
    previous = number;
  }
  EXPECT_EQ(lines.size() - 2 + dropped, static_cast<std::uint64_t>(kLines));
}

// The console's queue holds at most 8 MiB, whatever its line count: with standard output stuck,
// eight lines of 1 MiB wait and a ninth, or one byte more, is dropped.
TEST(ConsoleOutput, TheQueueHoldsEightMebibytes) {
  Pipe pipe;
  auto queue = start_console_queue(pipe.write_end);
  const std::string mebibyte(std::size_t{1} << 20, 'x');
  const auto line = [&mebibyte] { return QueuedLine{{}, mebibyte.substr(1) + "\n"}; };
  // The writer takes the first line and is stuck in its write once the pipe is full.
  ASSERT_TRUE(queue->push(line()));
  pollfd readable{pipe.read_end, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  int accepted = 0;
  for (int i = 0; i < 9; ++i) accepted += queue->push(line()) ? 1 : 0;
  EXPECT_EQ(accepted, 8);
  EXPECT_FALSE(queue->push({{}, "\n"}));
  EXPECT_EQ(queue->dropped_lines(), 2u);

  std::size_t total = 0;
  while (!queue->wait_idle(0ms)) total += pipe.read_some(100ms).size();
  total += pipe.read_some(0ms).size();
  EXPECT_EQ(total, 9 * mebibyte.size() + dropped_console_lines_notice(2).size());
}

TEST(ConsoleOutput, ThePipeNobodyReadsNeverHoldsTheEmitterNorItsOwner) {
  Pipe pipe;
  const std::string line(1024, 'x');
  const auto started = std::chrono::steady_clock::now();
  {
    auto queue = start_console_queue(pipe.write_end);
    // Far more than the pipe and the queue hold together.
    for (int i = 0; i < 20000; ++i) queue->push({{}, line + "\n"});
    EXPECT_GT(queue->dropped_lines(), 0u);
  }  // the owner leaves after its exit bound while the writer is stuck in its write
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLogFlushBound + 1s);
  // Draining the pipe lets the stuck write end; the writer then leaves without writing the
  // lines still queued when its owner went.
  std::size_t total = 0;
  for (std::string chunk; !(chunk = pipe.read_some(500ms)).empty();) total += chunk.size();
  EXPECT_LT(total, 20000 * (line.size() + 1) / 2);
}

}  // namespace
}  // namespace orvane::cortex::logging
