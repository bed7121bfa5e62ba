/*
 * Drives a LogPipeline from installation through to the text it leaves on the console and in the
 * dated files under a temporary directory. The hooks passed at installation collect console lines
 * in a mutex-guarded string and take the time from an atomic, so whole output lines, timestamps
 * included, can be compared. A typical test installs logging, emits events through named loggers,
 * then reads the captured console at once, but reads a file only after the pipeline reports its
 * file output idle. Two tests without the fixture cover where the log directory is placed and when
 * colour is on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/panic.h"
#include "logging/logging.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

namespace orvane::cortex::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using orvane::testing::file_names;
using orvane::testing::read_file;
using orvane::testing::TempDir;

// Start value of the fixture's clock: it gives both the "2026-12-16T10:00:00.000000Z" stamps and
// the "2026-12-16" file name suffix expected below, so changing it means changing those strings
// too.
const system_clock::time_point kMorning = sys_days{year{2026} / 12 / 16} + hours(10);

// A pipeline set up as init_logging does, with the console captured and a settable clock.
// One event with a field, through `pipeline`, as emit() writes it.
void emit_to(LogPipeline& pipeline, const std::string& value) {
  // The formatted event is an argument of "{}", not the format string itself, so braces in `value`
  // are not taken as placeholders.
  pipeline.logger("orvane_cortex::server")
      ->warn("{}", format_event("request failed", {{"request_id", value}, {"task_id", value}}));
}

// GoogleTest builds a new fixture object for each test, so directory, pipeline, clock and captured
// console start afresh every time.
class PipelineTest : public ::testing::Test {
 protected:
  // The hooks in the returned setup capture `this`, so it is usable only while the fixture lives.
  // `filter` has to parse, because the result is dereferenced at once.
  LoggingSetup setup(std::string_view filter = "info", bool colour = false) {
    LoggingSetup s;
    s.directory = dir_.path() / "log";
    s.colour = colour;
    s.filter = *LogFilter::parse(filter);
    s.console = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      console_ += line;
    };
    // Reads now_ on every call, which is why set_now() also affects a pipeline that is already
    // installed.
    s.clock = [this] { return system_clock::time_point(system_clock::duration(now_.load())); };
    return s;
  }
  void set_now(system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
  std::string console() {
    std::lock_guard lock(mutex_);
    return console_;
  }
  // Waits for the file output before reading, as lines still on their way would be missing from
  // the text. `date` is the file name suffix, for example "2026-12-16".
  std::string log_file(std::string_view date) {
    EXPECT_TRUE(pipeline_.wait_file_idle(10s));
    return read_file(dir_.path() / "log" / ("orvane_cortex.log." + std::string(date)));
  }

  TempDir dir_;
  LogPipeline pipeline_;
  // Held as a raw tick count so that it fits an atomic: a test can move the time while the
  // pipeline reads it on another thread.
  std::atomic<system_clock::rep> now_{kMorning.time_since_epoch().count()};
  std::mutex mutex_;
  std::string console_;
};

// Installing logs an event of its own, so no other event is needed here. Levels are padded to five
// characters, hence the two spaces before INFO.
TEST_F(PipelineTest, SameEventOnConsoleWithoutTargetAndInFileWithIt) {
  install_logging(pipeline_, setup());
  std::string dir = (dir_.path() / "log").string();
  EXPECT_EQ(console(),
            "2026-12-16T10:00:00.000000Z  INFO file logging initialized path=" + dir + "\n");
  EXPECT_EQ(log_file("2026-12-16"),
            "2026-12-16T10:00:00.000000Z  INFO orvane_cortex::logging: file logging initialized "
            "path=" +
                dir + "\n");
}

TEST_F(PipelineTest, ColourOnlyOnTheConsole) {
  install_logging(pipeline_, setup("info", true));
  pipeline_.logger("orvane_cortex::bootstrap")->warn("careful");
  // The padding space lies inside the colour codes, and the message starts after the reset.
  EXPECT_NE(console().find("\x1b[33m WARN\x1b[0m careful\n"), std::string::npos);
  EXPECT_EQ(log_file("2026-12-16").find('\x1b'), std::string::npos);
}

TEST_F(PipelineTest, FilterAppliesPerTargetToBothOutputs) {
  // "orvane_cortex::server::health" has no entry of its own and takes debug from its parent
  // "orvane_cortex::server"; bootstrap falls back to the bare "warn". That also hides the info
  // event of the installation, so both outputs begin with "shown warn".
  install_logging(pipeline_, setup("warn,orvane_cortex::server=debug"));
  pipeline_.logger("orvane_cortex::bootstrap")->info("hidden info");
  pipeline_.logger("orvane_cortex::bootstrap")->warn("shown warn");
  pipeline_.logger("orvane_cortex::server::health")->debug("shown debug");
  pipeline_.logger("orvane_cortex::server::health")->trace("hidden trace");
  pipeline_.logger("orvane_cortex::bootstrap")->error("shown error");
  EXPECT_EQ(console(),
            "2026-12-16T10:00:00.000000Z  WARN shown warn\n"
            "2026-12-16T10:00:00.000000Z DEBUG shown debug\n"
            "2026-12-16T10:00:00.000000Z ERROR shown error\n");
  EXPECT_EQ(log_file("2026-12-16"),
            "2026-12-16T10:00:00.000000Z  WARN orvane_cortex::bootstrap: shown warn\n"
            "2026-12-16T10:00:00.000000Z DEBUG orvane_cortex::server::health: shown debug\n"
            "2026-12-16T10:00:00.000000Z ERROR orvane_cortex::bootstrap: shown error\n");
}

// A logger handed out early is the same object afterwards, with its level changed in place, so
// modules may keep the pointer. The new filter names no general level, which leaves the unmatched
// bootstrap target off.
TEST_F(PipelineTest, LoggersMadeBeforeSetUpFollowTheNewFilter) {
  auto early = pipeline_.logger("orvane_cortex::server::semantic");
  EXPECT_EQ(early->level(), spdlog::level::info);
  install_logging(pipeline_, setup("orvane_cortex::server=error"));
  EXPECT_EQ(early->level(), spdlog::level::err);
  EXPECT_EQ(pipeline_.logger("orvane_cortex::server::semantic"), early);
  EXPECT_EQ(pipeline_.logger("orvane_cortex::bootstrap")->level(), spdlog::level::off);
}

TEST_F(PipelineTest, EventsEitherSideOfMidnightGoToTwoFiles) {
  install_logging(pipeline_, setup());
  // The last microsecond of the day; the next event is stamped exactly 00:00 and must already go
  // to the new file.
  set_now(sys_days{year{2026} / 12 / 16} + hours(23) + minutes(59) + seconds(59) +
          microseconds(999999));
  pipeline_.logger("orvane_cortex::bootstrap")->info("before midnight");
  set_now(sys_days{year{2026} / 12 / 17});
  pipeline_.logger("orvane_cortex::bootstrap")->info("after midnight");
  ASSERT_TRUE(pipeline_.wait_file_idle(10s));
  EXPECT_EQ(
      file_names(dir_.path() / "log"),
      (std::vector<std::string>{"orvane_cortex.log.2026-12-16", "orvane_cortex.log.2026-12-17"}));
  // Searched rather than compared whole, because the first day's file also holds the installation
  // event. The second day's file has just the one line.
  EXPECT_NE(
      log_file("2026-12-16")
          .find("2026-12-16T23:59:59.999999Z  INFO orvane_cortex::bootstrap: before midnight\n"),
      std::string::npos);
  EXPECT_EQ(log_file("2026-12-17"),
            "2026-12-17T00:00:00.000000Z  INFO orvane_cortex::bootstrap: after midnight\n");
}

TEST_F(PipelineTest, WithoutTheLogDirectoryOnlyTheConsoleIsWritten) {
  std::ofstream(dir_.path() / "log") << "a file where the directory should be";
  // With a plain file at the directory's path there is no "file logging initialized" line on the
  // console, and waiting for the file output still succeeds.
  install_logging(pipeline_, setup());
  pipeline_.logger("orvane_cortex::bootstrap")->info("still here");
  EXPECT_EQ(console(), "2026-12-16T10:00:00.000000Z  INFO still here\n");
  EXPECT_EQ(file_names(dir_.path()), std::vector<std::string>{"log"});
  EXPECT_TRUE(pipeline_.wait_file_idle(1s));
}

TEST_F(PipelineTest, MissingParentsOfTheLogDirectoryAreCreated) {
  auto s = setup();
  s.directory = dir_.path() / "a" / "b" / "log";
  install_logging(pipeline_, std::move(s));
  // Listed straight after installation without waiting, so the day's file must exist by the time
  // install_logging returns.
  EXPECT_EQ(file_names(dir_.path() / "a" / "b" / "log"),
            std::vector<std::string>{"orvane_cortex.log.2026-12-16"});
}

// A directory at the day's file name is refused like any file that is not regular (said on
// standard error), and logging goes on: the console still gets every line.
TEST_F(PipelineTest, ADirectoryAtTheDaysLogFileLeavesTheConsoleLogging) {
  const auto planted = dir_.path() / "log" / "orvane_cortex.log.2026-12-16";
  std::filesystem::create_directories(planted);
  install_logging(pipeline_, setup());
  emit_to(pipeline_, "r-1");
  EXPECT_TRUE(pipeline_.wait_file_idle(10s));
  EXPECT_NE(console().find("request failed request_id=r-1"), std::string::npos) << console();
  // What stood at the path is neither replaced nor written into.
  EXPECT_TRUE(std::filesystem::is_directory(planted));
  EXPECT_TRUE(std::filesystem::is_empty(planted));
}

TEST_F(PipelineTest, MessagesWithLineBreaksStayOnOneLine) {
  install_logging(pipeline_, setup());
  // The line break comes out as a backslash and an "n"; the only real one ends the event.
  pipeline_.logger("orvane_cortex::server::image_analysis")->warn("provider said {}", "no\nway");
  EXPECT_NE(console().find(" WARN provider said no\\nway\n"), std::string::npos);
}

// Megabytes of client text in an event cost a bounded line on the console and in the file,
// whether they come as a field or as the message itself.
TEST_F(PipelineTest, AHugeEventIsCutToTheLineBound) {
  install_logging(pipeline_, setup());
  // 2 * 1024 * 1024 is 2097152, the original length that the cut marker reports at the end of this
  // test.
  const std::string huge(2 * 1024 * 1024, 'i');
  emit_to(pipeline_, huge);
  pipeline_.logger("orvane_cortex::server")->warn("{}", huge);
  const std::string file = log_file("2026-12-16");
  const std::string shown = console();
  std::size_t lines = 0;
  for (const std::string* text : {&file, &shown}) {
    std::size_t start = 0;
    // Measures each line without its line break. The 200 bytes on top of the message bound leave
    // room for the time, level, target and cut marker around the message.
    for (std::size_t end = text->find('\n'); end != std::string::npos;
         start = end + 1, end = text->find('\n', start)) {
      ++lines;
      EXPECT_LT(end - start, kMaxLogMessageBytes + 200);
    }
  }
  EXPECT_EQ(lines, 6u);  // "file logging initialized" and the two events, in both outputs
  EXPECT_NE(file.find("\u2026 (cut, 2097152 bytes)"), std::string::npos);
}

// The first directory given wins: the executable's, then the working directory, then a relative
// "./log" when neither is known.
TEST(LogDirectory, BesideTheExecutableElseTheWorkingDirectory) {
  EXPECT_EQ(log_directory("/opt/orvane/bin", "/home/u"),
            std::filesystem::path("/opt/orvane/bin/log"));
  EXPECT_EQ(log_directory(std::nullopt, "/home/u"), std::filesystem::path("/home/u/log"));
  EXPECT_EQ(log_directory(std::nullopt, std::nullopt), std::filesystem::path("./log"));
}

TEST(ColourSwitch, OffOnlyForANonEmptyNoColor) {
  struct Case {
    std::optional<std::string> value;
    bool colour;
  };
  // Any readable non-empty text turns colour off, even "false". A value that is not valid UTF-8,
  // like "\xff", counts as if it were not set.
  for (const auto& test : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false},
                           Case{"false", false}, Case{"\xff", true}}) {
    base::MapEnvironment env;
    if (test.value) env.set("NO_COLOR", *test.value);
    EXPECT_EQ(colour_enabled(env), test.colour) << test.value.value_or("unset");
  }
}

}  // namespace
}  // namespace orvane::cortex::logging
