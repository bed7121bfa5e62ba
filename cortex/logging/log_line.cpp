/*
 * Renders one log event as a single line ending in a line break: with its target for the file,
 * without it and optionally coloured for the console. Both forms share one timestamp format and
 * one label table. The formatters append the message as it stands, so a caller must escape outside
 * text first, with one of the two wrappers at the end.
 */
#include "logging/log_line.h"

#include <cstdio>

#include "base/echo_text.h"
#include "base/unicode_text.h"

namespace orvane::cortex::logging {
namespace {

struct LevelStyle {
  std::string_view label;
  std::string_view colour;
};

// Levels above error (spdlog's "critical") are shown as errors.
LevelStyle level_style(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return {"TRACE", "\x1b[35m"};
    case spdlog::level::debug: return {"DEBUG", "\x1b[34m"};
    // Padded to five characters like the other labels, so the text after it lines up.
    case spdlog::level::info: return {" INFO", "\x1b[32m"};
    case spdlog::level::warn: return {" WARN", "\x1b[33m"};
    default: return {"ERROR", "\x1b[31m"};
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before the epoch: half a
  // second earlier than it gives the previous day and 23:59:59.500000.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  // The difference is in microseconds, so the subseconds fit the six zero-padded digits: 42
  // becomes ".000042".
  hh_mm_ss clock{micros - day};
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  return buffer;
}

std::string_view level_label(spdlog::level::level_enum level) { return level_style(level).label; }

std::string format_file_line(const LogRecord& record) {
  std::string line = format_utc_timestamp(record.time);
  line += ' ';
  line += level_label(record.level);
  line += ' ';
  line += record.target;
  line += ": ";
  line += record.message;
  line += '\n';
  return line;
}

std::string format_console_line(const LogRecord& record, bool colour) {
  std::string line;
  if (colour) line += kDim;
  line += format_utc_timestamp(record.time);
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += level_style(record.level).colour;
  line += level_label(record.level);
  if (colour) line += kReset;
  line += ' ';
  line += record.message;
  line += '\n';
  return line;
}

std::string escape_log_text(std::string_view text) { return base::text::escape_controls(text); }

std::string bounded_log_text(std::string_view text) {
  return base::text::escaped_cut(text, kMaxLogMessageBytes);
}

}  // namespace orvane::cortex::logging
