#include "logging/log_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include <sys/stat.h>

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

namespace orvane::cortex::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using orvane::testing::file_names;
using orvane::testing::read_file;
using orvane::testing::TempDir;

const system_clock::time_point kBeforeMidnight =
    sys_days{year{2026} / 12 / 31} + hours(23) + minutes(59) + seconds(59) + milliseconds(900);
const system_clock::time_point kAfterMidnight = sys_days{year{2027} / 1 / 1} + milliseconds(100);

// The file's line that says how many lines were dropped, the last of them stamped before
// midnight.
std::string dropped_notice(int count) {
  return "2026-12-31T23:59:59.900000Z  WARN orvane_cortex::logging: log lines dropped while the "
         "log file's queue was full count=" +
         std::to_string(count) + "\n";
}

std::unique_ptr<LineQueue> start_file(const TempDir& dir, DailyLogFile::WriteHook hook = {}) {
  DailyLogFile::Options options;
  options.directory = dir.path();
  options.clock = [] { return kBeforeMidnight; };
  options.before_write = std::move(hook);
  auto file = DailyLogFile::start(std::move(options));
  EXPECT_TRUE(file) << (file ? "" : base::format_error_report(file.error()));
  return file ? std::move(file).value() : nullptr;
}

TEST(DailyLogFile, NameIsPrefixDotUtcDate) {
  EXPECT_EQ(log_file_name(kLogFilePrefix, kBeforeMidnight), "orvane_cortex.log.2026-12-31");
  EXPECT_EQ(log_file_name(kLogFilePrefix, kAfterMidnight), "orvane_cortex.log.2027-01-01");
  EXPECT_EQ(kLogQueueCapacity, 128000u);
}

TEST(DailyLogFile, LinesEitherSideOfMidnightLandInTwoFiles) {
  TempDir dir;
  auto file = start_file(dir);
  ASSERT_TRUE(file);
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"orvane_cortex.log.2026-12-31"});
  file->push({kBeforeMidnight, "old day\n"});
  file->push({kAfterMidnight, "new day\n"});
  // A line stamped before midnight that arrives late stays in the new day's file.
  file->push({kBeforeMidnight, "late\n"});
  ASSERT_TRUE(file->wait_idle(10s));
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"orvane_cortex.log.2026-12-31",
                                                              "orvane_cortex.log.2027-01-01"}));
  EXPECT_EQ(read_file(dir.path() / "orvane_cortex.log.2026-12-31"), "old day\n");
  EXPECT_EQ(read_file(dir.path() / "orvane_cortex.log.2027-01-01"), "new day\nlate\n");
}

TEST(DailyLogFile, AppendsToTheDaysExistingFile) {
  TempDir dir;
  std::ofstream(dir.path() / "orvane_cortex.log.2026-12-31") << "earlier run\n";
  {
    auto file = start_file(dir);
    ASSERT_TRUE(file);
    file->push({kBeforeMidnight, "this run\n"});
  }  // destruction writes what is queued
  EXPECT_EQ(read_file(dir.path() / "orvane_cortex.log.2026-12-31"), "earlier run\nthis run\n");
}

TEST(DailyLogFile, AFileThatCannotBeCreatedIsAnError) {
  TempDir dir;
  DailyLogFile::Options options;
  options.directory = dir.path() / "missing";
  options.clock = [] { return kBeforeMidnight; };
  auto file = DailyLogFile::start(std::move(options));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "initializing rolling file appender failed");
  EXPECT_EQ(file.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(DailyLogFile, FullQueueDropsNewLinesWhileTheWriterIsStalled) {
  TempDir dir;
  std::promise<void> stalled;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  auto file = start_file(dir, [&](std::string_view) {
    if (first.exchange(false)) {
      stalled.set_value();
      released.wait();
    }
  });
  ASSERT_TRUE(file);

  // The writer takes the first line and hangs on it; the queue behind it then holds exactly
  // kLogQueueCapacity lines.
  ASSERT_TRUE(file->push({kBeforeMidnight, "in flight\n"}));
  ASSERT_EQ(stalled.get_future().wait_for(10s), std::future_status::ready);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < kLogQueueCapacity + 3; ++i) {
    if (file->push({kBeforeMidnight, "line " + std::to_string(i) + "\n"})) ++accepted;
  }
  EXPECT_EQ(accepted, kLogQueueCapacity);
  EXPECT_EQ(file->dropped_lines(), 3u);
  EXPECT_FALSE(file->wait_idle(20ms));

  release.set_value();
  ASSERT_TRUE(file->wait_idle(60s));
  std::string content = read_file(dir.path() / "orvane_cortex.log.2026-12-31");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'),
            static_cast<std::ptrdiff_t>(kLogQueueCapacity + 2));
  EXPECT_EQ(content.rfind("in flight\nline 0\nline 1\n", 0), 0u);
  // Once drained, one line says how many were dropped.
  std::string last = "line " + std::to_string(kLogQueueCapacity - 1) + "\n" + dropped_notice(3);
  EXPECT_EQ(content.substr(content.size() - last.size()), last);

  // Once drained, lines are accepted again.
  EXPECT_TRUE(file->push({kBeforeMidnight, "after\n"}));
  ASSERT_TRUE(file->wait_idle(10s));
  EXPECT_EQ(file->dropped_lines(), 3u);
}

TEST(DailyLogFile, TheQueueIsBoundedInBytesAsWellAsLines) {
  TempDir dir;
  std::promise<void> stalled;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  DailyLogFile::Options options;
  options.directory = dir.path();
  options.clock = [] { return kBeforeMidnight; };
  options.before_write = [&](std::string_view) {
    if (first.exchange(false)) {
      stalled.set_value();
      released.wait();
    }
  };
  auto started = DailyLogFile::start(std::move(options), {kLogQueueCapacity, 10'000});
  ASSERT_TRUE(started);
  auto file = std::move(started).value();
  ASSERT_TRUE(file->push({kBeforeMidnight, "in flight\n"}));
  ASSERT_EQ(stalled.get_future().wait_for(10s), std::future_status::ready);
  // Four lines of 3000 bytes: three fit in 10,000 bytes, the fourth does not, and a short line
  // still fits in what is left.
  const std::string big(2999, 'x');
  std::size_t accepted = 0;
  for (int i = 0; i < 4; ++i) accepted += file->push({kBeforeMidnight, big + "\n"}) ? 1 : 0;
  EXPECT_EQ(accepted, 3u);
  EXPECT_TRUE(file->push({kBeforeMidnight, "short\n"}));
  EXPECT_EQ(file->dropped_lines(), 1u);
  release.set_value();
  ASSERT_TRUE(file->wait_idle(10s));
  // Written lines leave the queue's byte count: the same lines are accepted again.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(file->push({kBeforeMidnight, big + "\n"}));
  ASSERT_TRUE(file->wait_idle(10s));
  EXPECT_EQ(read_file(dir.path() / "orvane_cortex.log.2026-12-31").size(),
            10u + 6 * 3000 + 6 + dropped_notice(1).size());
}

// What stands at a day's file name before the logger opens it.
enum class Planted { link, fifo, directory };

void plant(const std::filesystem::path& at, Planted what, const std::filesystem::path& target) {
  if (what == Planted::link) {
    std::filesystem::create_symlink(target, at);
  } else if (what == Planted::directory) {
    std::filesystem::create_directory(at);
  } else {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  }
}

struct Complaints {
  std::mutex mutex;
  std::vector<std::string> said;
  DailyLogFile::Complaint sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      said.emplace_back(text);
    };
  }
};

// A link, a FIFO or a directory at a day's file name, today's or the next day's: the link's
// target is left as it was, nothing waits on the FIFO, the logger says so once, and the lines
// go to a regular file where there is one.
TEST(DailyLogFile, ALinkAFifoOrADirectoryAtADaysFileIsNeverWrittenOrWaitedOn) {
  struct Case {
    const char* name;
    Planted what;
    bool today;  // else at the next day's name
    const char* kind;
  };
  const Case cases[] = {
      {"link today", Planted::link, true, "a link"},
      {"fifo today", Planted::fifo, true, "a FIFO"},
      {"link tomorrow", Planted::link, false, "a link"},
      {"fifo tomorrow", Planted::fifo, false, "a FIFO"},
      {"directory today", Planted::directory, true, "a directory"},
      {"directory tomorrow", Planted::directory, false, "a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / "target";
    std::ofstream(target) << "untouched\n";
    const auto today = dir.path() / "orvane_cortex.log.2026-12-31";
    const auto tomorrow = dir.path() / "orvane_cortex.log.2027-01-01";
    plant(c.today ? today : tomorrow, c.what, target);

    Complaints complaints;
    DailyLogFile::Options options;
    options.directory = dir.path();
    options.clock = [] { return kBeforeMidnight; };
    options.complain = complaints.sink();
    auto started = DailyLogFile::start(std::move(options));
    ASSERT_TRUE(started) << base::format_error_report(started.error());
    auto file = std::move(started).value();
    file->push({kBeforeMidnight, "old day\n"});
    file->push({kAfterMidnight, "new day\n"});
    file->push({kAfterMidnight, "new day again\n"});
    ASSERT_TRUE(file->wait_idle(10s));
    file.reset();

    EXPECT_EQ(read_file(target), "untouched\n");
    ASSERT_EQ(complaints.said.size(), 1u);
    const auto refused = c.today ? today : tomorrow;
    EXPECT_EQ(complaints.said[0], "orvane_cortex: log file " + refused.string() + " is " + c.kind +
                                      ", not a regular file; its lines are not "
                                      "written to it");
    if (c.today) {
      // No file today; the next day's regular file takes the lines from midnight on.
      EXPECT_EQ(read_file(tomorrow), "new day\nnew day again\n");
    } else {
      // The next day's name is refused: the lines stay in today's file.
      EXPECT_EQ(read_file(today), "old day\nnew day\nnew day again\n");
    }
    struct stat status {};
    ASSERT_EQ(::lstat(refused.c_str(), &status), 0);
    EXPECT_EQ(S_ISLNK(status.st_mode), c.what == Planted::link);
    EXPECT_EQ(S_ISFIFO(status.st_mode), c.what == Planted::fifo);
    EXPECT_EQ(S_ISDIR(status.st_mode), c.what == Planted::directory);
  }
}

}  // namespace
}  // namespace orvane::cortex::logging
