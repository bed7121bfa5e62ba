#include "logging/log_line.h"
#include "base/echo_text.h"

#include <gtest/gtest.h>

#include "logging/logging.h"

namespace orvane::cortex::logging {
namespace {

using namespace std::chrono;

const system_clock::time_point kTime = sys_days{year{2026} / 12 / 16} + hours(10) + minutes(11) +
                                       seconds(12) + microseconds(123456) + nanoseconds(789);

TEST(LogLine, TimestampIsRfc3339UtcWithMicroseconds) {
  EXPECT_EQ(format_utc_timestamp(kTime), "2026-12-16T10:11:12.123456Z");
  EXPECT_EQ(format_utc_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_utc_timestamp(sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) +
                                 seconds(59) + microseconds(999999)),
            "2024-02-29T23:59:59.999999Z");
}

TEST(LogLine, LevelsAreRightAlignedInFiveColumns) {
  EXPECT_EQ(level_label(spdlog::level::trace), "TRACE");
  EXPECT_EQ(level_label(spdlog::level::debug), "DEBUG");
  EXPECT_EQ(level_label(spdlog::level::info), " INFO");
  EXPECT_EQ(level_label(spdlog::level::warn), " WARN");
  EXPECT_EQ(level_label(spdlog::level::err), "ERROR");
}

TEST(LogLine, FileLineHasTheTargetConsoleLineDoesNot) {
  LogRecord record{kTime, spdlog::level::info, "orvane_cortex::server::health",
                   "received Ping request request_id=r1"};
  EXPECT_EQ(format_file_line(record),
            "2026-12-16T10:11:12.123456Z  INFO orvane_cortex::server::health: received Ping "
            "request request_id=r1\n");
  EXPECT_EQ(format_console_line(record, false),
            "2026-12-16T10:11:12.123456Z  INFO received Ping request request_id=r1\n");
  record.level = spdlog::level::warn;
  EXPECT_EQ(format_console_line(record, true),
            "\x1b[2m2026-12-16T10:11:12.123456Z\x1b[0m \x1b[33m WARN\x1b[0m received Ping request "
            "request_id=r1\n");
}

TEST(LogLine, OutsideTextCannotForgeALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, caf\u00e9 \U0001F600", "plain text, caf\u00e9 \U0001F600"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u{9b}31m"},
      {"line\u2028sep\u2029", "line\\u{2028}sep\\u{2029}"},
      {"bad\xff\xc3", "bad\\xFF\\xC3"},
      {"C:\\path\\n", "C:\\path\\n"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(escape_log_text(test.in), test.out);
    EXPECT_EQ(escape_log_text(escape_log_text(test.in)), test.out) << "escaping twice";
  }
}

TEST(LogLine, EventFieldsAreEscapedNameValuePairs) {
  EXPECT_EQ(format_event("received Ping request", {}), "received Ping request");
  EXPECT_EQ(format_event("cancel", {{"request_id", "r1\n2026-01-01T00:00:00.000000Z  INFO forged"},
                                    {"task_id", "t 1"}}),
            "cancel request_id=r1\\n2026-01-01T00:00:00.000000Z  INFO forged task_id=t 1");
}

}  // namespace
}  // namespace orvane::cortex::logging

namespace orvane::cortex::logging {
namespace {

// A client's text is cut after escaping: what is written stays within the bound however many
// control characters the text holds, and a cut never splits an escape or a character.
TEST(EscapedCut, TheBoundHoldsForTheEscapedText) {
  const std::string controls(256, '\x01');
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"plain", 256, "plain"},
      {"a\nb", 256, "a\\nb"},
      // 256 control characters: 51 escapes of five bytes fit in 256.
      {controls, 256,
       [] {
         std::string shown;
         for (int i = 0; i < 51; ++i) shown += "\\u{1}";
         return shown + "\u2026 (cut, 256 bytes)";
       }()},
      // An escape that would cross the bound is left out whole.
      {"abc\x01", 6, "abc\u2026 (cut, 4 bytes)"},
      // So is a character, and a byte that is not UTF-8 is shown as its escape.
      {"ab\xC3\xA9", 3, "ab\u2026 (cut, 4 bytes)"},
      {"ab\xFF", 6, "ab\\xFF"},
      {std::string(300, 'x'), 256, std::string(256, 'x') + "\u2026 (cut, 300 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::text::escaped_cut(c.text, c.limit), c.expected) << c.text.size();
  }
  // The escaped text of four such ids is what a log line carries of them.
  EXPECT_LE(base::text::escaped_echo(controls).size(), base::text::kEchoLimit + 32);
  // A message of megabytes of control characters is written within the line bound.
  const std::string huge(4 * 1024 * 1024, '\x02');
  EXPECT_LE(bounded_log_text(huge).size(), kMaxLogMessageBytes + 32);
}

}  // namespace
}  // namespace orvane::cortex::logging
