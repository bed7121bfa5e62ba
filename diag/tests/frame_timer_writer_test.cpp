// The writer thread: windows, flushes, stops, the record sink and the log file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "frame_timer_test_support.h"
#include "orvane/testing/scoped_env.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

namespace orvane::diag::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t CountLines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class WriterTest : public RecorderTest {
 protected:
  // A request presented 10 ms after its submission.
  void Present(uint64_t id) {
    Submit(id);
    Advance(10 * kMs);
    FrameTimer::NoteDisplayed(id);
  }

  // Waits until the written log holds `lines` lines, or gives up after `limit`.
  static std::string AwaitLines(std::size_t lines, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string log = FrameTimer::WrittenLog();
    while (CountLines(log) < lines && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      log = FrameTimer::WrittenLog();
    }
    return log;
  }

  orvane::testing::TempDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(WriterTest, PausedRecordsWaitForTheFlush) {
  FrameTimer::PauseWriterForTesting(true);
  Present(1);
  Present(2);
  FrameTimer::NoteTerminal(3, PreviewTerminalOutcome::Cancelled, "");  // never submitted
  Submit(3);
  FrameTimer::NoteTerminal(3, PreviewTerminalOutcome::Coalesced, "newer");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(collector_.Size(), 0u);
  EXPECT_TRUE(FrameTimer::WrittenLog().empty());

  FrameTimer::FlushWriter();
  EXPECT_EQ(collector_.Size(), 3u);
  const std::string log = FrameTimer::WrittenLog();
  EXPECT_EQ(CountLines(log), 1u);
  EXPECT_NE(log.find(" presented=2 dropped=0 cancelled=0 failed=0 coalesced=1 stale=0 lost=0 "
                     "e2e_ms p50=10.00 p95=10.00 max=10.00 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" | slowest id=1 req InteractivePrimary e2e_ms=10.00 "), std::string::npos)
      << log;

  // The line is formatted on the writer thread, so it carries the writer's id.
  std::ostringstream own_tid;
  own_tid << "[tid=" << std::hex << ::syscall(SYS_gettid) << "]";
  EXPECT_EQ(log.find(own_tid.str()), std::string::npos);
}

TEST_F(WriterTest, FlushWritesOnlyWindowsWithRecords) {
  FrameTimer::FlushWriter();
  EXPECT_TRUE(FrameTimer::WrittenLog().empty());

  Present(1);
  FrameTimer::FlushWriter();
  FrameTimer::FlushWriter();
  EXPECT_EQ(CountLines(FrameTimer::WrittenLog()), 1u);

  Present(2);
  FrameTimer::FlushWriter();
  EXPECT_EQ(CountLines(FrameTimer::WrittenLog()), 2u);
}

TEST_F(WriterTest, FlushBeforeInitializeReturnsAtOnce) {
  FrameTimer::ResetForTesting();
  FrameTimer::FlushWriter();
  EXPECT_EQ(FrameTimer::Mode(), FrameTimerMode::Off);
}

TEST_F(WriterTest, UnknownOutcomeStillMakesALine) {
  Submit(1);
  FrameTimer::NoteTerminal(1, static_cast<PreviewTerminalOutcome>(7), "odd");
  const std::vector<PreviewRequestRecord> records = Flushed();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, static_cast<PreviewTerminalOutcome>(7));
  const std::string log = FrameTimer::WrittenLog();
  EXPECT_NE(log.find(" presented=0 dropped=0 cancelled=0 failed=0 coalesced=0 stale=0 lost=0 "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("slowest"), std::string::npos);
}

// Real time: a window closes at the end of the first writer cycle one second or more after it
// folded its first record. The recorder clock is the fake one, which moves only by hand:
// windows follow the steady clock, not the recorder clock.
TEST_F(WriterTest, WindowClosesAfterOneSecondOfSteadyTime) {
  const auto start = std::chrono::steady_clock::now();
  Present(1);
  std::this_thread::sleep_for(400ms);
  Present(2);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(FrameTimer::WrittenLog().empty());
  std::this_thread::sleep_until(start + 1100ms);
  EXPECT_TRUE(FrameTimer::WrittenLog().empty());  // no cycle has run since

  Submit(3);
  FrameTimer::NoteTerminal(3, PreviewTerminalOutcome::Dropped, "");
  const std::string log = AwaitLines(1, 5s);
  ASSERT_EQ(CountLines(log), 1u);
  EXPECT_NE(log.find(" presented=2 dropped=1 "), std::string::npos) << log;
  const auto at = log.find("window_ms=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::stoll(log.substr(at + 10)), 1000);
}

TEST_F(WriterTest, ShutdownFoldsQueuedRecordsAndWritesTheLastWindow) {
  const fs::path file = dir_ / "timing.log";
  FrameTimer::SetOutputPath(file.string());
  FrameTimer::PauseWriterForTesting(true);
  Present(1);
  Present(2);
  FrameTimer::Shutdown();
  EXPECT_EQ(collector_.Size(), 2u);
  const std::string written = orvane::testing::read_file(file);
  EXPECT_EQ(CountLines(written), 1u);
  EXPECT_NE(written.find(" presented=2 "), std::string::npos) << written;
}

TEST_F(WriterTest, LinesGoToTheLogFileFromTheNextWindowOn) {
  Present(1);
  FrameTimer::FlushWriter();
  const std::string first = FrameTimer::WrittenLog();

  const fs::path file = dir_ / "timing.log";
  { std::ofstream(file) << "earlier content\n"; }
  FrameTimer::SetOutputPath(file.string());
  Present(2);
  FrameTimer::FlushWriter();
  const std::string log = FrameTimer::WrittenLog();
  ASSERT_EQ(CountLines(log), 2u);
  EXPECT_EQ(orvane::testing::read_file(file), "earlier content\n" + log.substr(first.size()));
}

TEST_F(WriterTest, MissingDirectoryKeepsLinesInMemoryOnly) {
  const fs::path file = dir_ / "missing" / "timing.log";
  FrameTimer::SetOutputPath(file.string());
  Present(1);
  FrameTimer::FlushWriter();
  EXPECT_EQ(CountLines(FrameTimer::WrittenLog()), 1u);
  EXPECT_FALSE(fs::exists(file));

  // The next window tries again.
  fs::create_directories(file.parent_path());
  Present(2);
  FrameTimer::FlushWriter();
  EXPECT_EQ(CountLines(orvane::testing::read_file(file)), 1u);
}

TEST_F(WriterTest, EnvironmentNamesTheLogFile) {
  const fs::path file = dir_ / "from-env.log";
  {
    const orvane::testing::ScopedEnv named("ORVANE_FRAMETIMER_LOG", file.string());
    FrameTimer::Initialize();
  }
  Present(1);
  FrameTimer::FlushWriter();
  EXPECT_EQ(orvane::testing::read_file(file), FrameTimer::WrittenLog());
}

// Runs `work` on a thread of its own and tells whether it returned within `limit`; a call
// that hangs is left behind rather than hanging the test.
bool ReturnsWithin(std::function<void()> work, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

TEST_F(WriterTest, FifoAsLogFileNeitherBlocksRecordingNorShutdown) {
  const fs::path fifo = dir_ / "timing.log";
  orvane::testing::make_fifo(fifo);
  FrameTimer::SetOutputPath(fifo.string());

  // Nobody reads the FIFO: the writer refuses it and keeps the lines in memory.
  ASSERT_TRUE(ReturnsWithin(
      [this] {
        Present(1);
        FrameTimer::FlushWriter();
      },
      5s));
  EXPECT_EQ(CountLines(FrameTimer::WrittenLog()), 1u);

  // A reader that never reads: more windows than a pipe holds, and recording goes on.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(ReturnsWithin(
      [this] {
        for (uint64_t id = 2; id < 202; ++id) {
          Present(id);
          FrameTimer::FlushWriter();
        }
      },
      10s));
  EXPECT_EQ(CountLines(FrameTimer::WrittenLog()), 201u);
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the FIFO";
  EXPECT_TRUE(ReturnsWithin([] { FrameTimer::Shutdown(); }, 5s));
  ::close(reader);
}

TEST_F(WriterTest, PlantedLinkIsNotFollowed) {
  const fs::path target = dir_ / "precious.txt";
  orvane::testing::write_file(target, "keep me\n");
  const fs::path link = dir_ / "timing.log";
  fs::create_symlink(target, link);
  FrameTimer::SetOutputPath(link.string());
  Present(1);
  FrameTimer::FlushWriter();
  EXPECT_EQ(CountLines(FrameTimer::WrittenLog()), 1u);
  EXPECT_EQ(orvane::testing::read_file(target), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(WriterTest, NewPathTakesOverFromTheNextLine) {
  // A path set while the writer runs is taken up from its next line; the first file gets
  // nothing more.
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  FrameTimer::SetOutputPath(first.string());
  Present(1);
  FrameTimer::FlushWriter();
  FrameTimer::SetOutputPath(second.string());
  Present(2);
  FrameTimer::FlushWriter();
  EXPECT_EQ(CountLines(orvane::testing::read_file(first)), 1u);
  EXPECT_EQ(CountLines(orvane::testing::read_file(second)), 1u);
}

TEST_F(WriterTest, ThrowingSinkLosesOnlyItsDelivery) {
  std::vector<uint64_t> delivered;
  FrameTimer::InstallRecordSink([&](const PreviewRequestRecord& record) {
    if (record.request_id == 1) {
      throw std::runtime_error("sink failure");
    }
    delivered.push_back(record.request_id);
  });
  Present(1);
  Present(2);
  FrameTimer::FlushWriter();
  EXPECT_EQ(delivered, (std::vector<uint64_t>{2}));
  EXPECT_NE(FrameTimer::WrittenLog().find(" presented=2 "), std::string::npos);
}

// Holds the writer inside the sink while the test asks for a flush or a stop, so that the
// request arrives after the writer took its batch.
class BlockingSink {
 public:
  PreviewRecordSink Sink() {
    return [this](const PreviewRequestRecord&) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    };
  }
  void AwaitEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(WriterTest, FlushDuringACycleStillWritesTheWindow) {
  BlockingSink blocking;
  FrameTimer::InstallRecordSink(blocking.Sink());
  Present(1);  // an unforced cycle picks this up
  blocking.AwaitEntered();
  auto flushed = std::async(std::launch::async, [] { FrameTimer::FlushWriter(); });
  std::this_thread::sleep_for(50ms);  // let the flush be asked for while the sink blocks
  blocking.Release();
  ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(CountLines(FrameTimer::WrittenLog()), 1u);
}

TEST_F(WriterTest, StopDuringACycleStillWritesTheWindow) {
  const fs::path file = dir_ / "timing.log";
  FrameTimer::SetOutputPath(file.string());
  BlockingSink blocking;
  FrameTimer::InstallRecordSink(blocking.Sink());
  Present(1);
  blocking.AwaitEntered();
  auto stopped = std::async(std::launch::async, [] { FrameTimer::Shutdown(); });
  std::this_thread::sleep_for(50ms);
  blocking.Release();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(CountLines(orvane::testing::read_file(file)), 1u);
}

// Lifecycle calls made by the record sink run on the writer thread: each is refused with the
// resource-deadlock error before it changes anything, so recording goes on with its writer.
TEST_F(WriterTest, LifecycleCallsFromTheSinkAreRefusedAndRecordingGoesOn) {
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"FlushWriter", [] { FrameTimer::FlushWriter(); }},
      {"Shutdown", [] { FrameTimer::Shutdown(); }},
      {"ResetForTesting", [] { FrameTimer::ResetForTesting(); }},
  };
  uint64_t id = 0;
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto first = std::make_shared<bool>(true);  // the writer runs a copy of the sink each time
    FrameTimer::InstallRecordSink([&, outcome, first](const PreviewRequestRecord&) {
      if (!std::exchange(*first, false)) {
        collector_.Sink()(PreviewRequestRecord{});
        return;
      }
      try {
        call();
        outcome->set_value("no error");
      } catch (const std::system_error& error) {
        outcome->set_value(error.code() == std::errc::resource_deadlock_would_occur ? "deadlock"
                                                                                    : error.what());
      }
    });
    collector_.Take();
    Present(++id);
    auto result = outcome->get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "deadlock");

    // The writer still runs: later records reach the sink and the log.
    EXPECT_EQ(FrameTimer::Mode(), FrameTimerMode::Recording);
    const std::size_t lines = CountLines(FrameTimer::WrittenLog());
    for (int i = 0; i < 3; ++i) {
      Present(++id);
    }
    FrameTimer::FlushWriter();
    EXPECT_EQ(collector_.Size(), 3u);
    EXPECT_EQ(CountLines(FrameTimer::WrittenLog()), lines + 1);
  }
}

std::size_t ThreadCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// Waits for exited threads to leave the process's task list.
std::size_t SettledThreadCount(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::size_t count = ThreadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    count = ThreadCount();
  }
  return count;
}

// Stops racing starts from another thread: a start waits for a stop in progress, a stop
// resets only the writer it joined, so neither aborts, hangs or leaves a second writer.
TEST_F(WriterTest, ShutdownRacingStartsLeavesOneWriterAtMost) {
  FrameTimer::Shutdown();
  const std::size_t base = SettledThreadCount(ThreadCount());
  // A stop slipping between a start's check and its new thread is rare, so races of many
  // rounds run again and again, within a bounded time.
  constexpr int kRounds = 5000;
  const auto deadline = std::chrono::steady_clock::now() + 400ms;
  for (int race = 0; race < 40 && std::chrono::steady_clock::now() < deadline; ++race) {
    // Both loops begin together, and the stops go on for as long as the starts do.
    std::atomic<int> ready{0};
    std::atomic<bool> starts_done{false};
    const auto begin_together = [&] {
      ++ready;
      while (ready.load() < 2) {
        std::this_thread::yield();
      }
    };
    auto stops = std::async(std::launch::async, [&] {
      begin_together();
      for (int i = 0; i < 100 * kRounds && (i < kRounds || !starts_done.load()); ++i) {
        FrameTimer::Shutdown();
      }
    });
    auto starts = std::async(std::launch::async, [&] {
      begin_together();
      for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) {
          FrameTimer::Initialize();
        } else {
          FrameTimer::SetMode(FrameTimerMode::Recording);
        }
      }
      starts_done = true;
    });
    ASSERT_EQ(stops.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(starts.wait_for(30s), std::future_status::ready);
    stops.get();
    starts.get();
  }

  // Whatever the last call was, one more start leaves exactly one writer, which records.
  FrameTimer::SetMode(FrameTimerMode::Recording);
  EXPECT_EQ(SettledThreadCount(base + 1), base + 1);
  collector_.Take();
  Present(1);
  EXPECT_EQ(Flushed().size(), 1u);
  FrameTimer::Shutdown();
  EXPECT_EQ(SettledThreadCount(base), base);
}

// The in-memory log keeps the newest lines only, cut at line starts.
TEST_F(WriterTest, WrittenLogKeepsTheNewestLines) {
  // One window of `n` presented records; windows of 1 to 5 records in turn tell lines apart.
  const auto window = [&](uint64_t& id, int n) {
    for (int i = 0; i < n; ++i) {
      Present(++id);
    }
    FrameTimer::FlushWriter();
  };
  uint64_t id = 0;
  window(id, 1);
  const std::size_t line_size = FrameTimer::WrittenLog().size();
  ASSERT_GT(line_size, 0u);
  const int windows = static_cast<int>((1u << 20) / line_size) + 200;
  for (int w = 1; w < windows; ++w) {
    window(id, w % 5 + 1);
  }
  const std::string log = FrameTimer::WrittenLog();
  EXPECT_LE(log.size(), std::size_t{1} << 20);
  EXPECT_GT(log.size(), (std::size_t{1} << 20) - 2 * line_size);
  EXPECT_LT(CountLines(log), static_cast<std::size_t>(windows));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');

  // The last five lines are the last five windows, in order.
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 5u);
  for (int back = 1; back <= 5; ++back) {
    const int w = windows - back;
    const std::string presented = " presented=" + std::to_string(w % 5 + 1) + " ";
    EXPECT_NE(lines[lines.size() - static_cast<std::size_t>(back)].find(presented),
              std::string::npos)
        << back;
  }
  // Every kept line is whole: it starts with its time stamp and holds the window's length.
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line.front()))) << line;
    EXPECT_LT(line.find("[orvane.frametimer] window_ms="), 80u) << line;
  }
}

// Starts the recorder in an address space too small for another thread stack, then flushes.
// Exits 0 when the start failed and the flush returned; a hung flush ends with SIGALRM.
[[noreturn]] void StartWithoutRoomForAThread() {
  ::alarm(20);
  FrameTimer::ResetForTesting();
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = used + (1u << 20);
  ::setrlimit(RLIMIT_AS, &limit);
  bool threw = false;
  try {
    FrameTimer::Initialize();
  } catch (const std::system_error&) {
    threw = true;
  }
  FrameTimer::FlushWriter();
  std::_Exit(threw ? 0 : 3);
}

// A writer thread that cannot be created leaves the writer not started, so that a flush
// does not wait for a writer that does not exist.
TEST(WriterStartTest, FailedThreadCreationLeavesTheWriterStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::diag::testing
