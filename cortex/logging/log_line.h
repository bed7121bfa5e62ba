#pragma once

// One event as one line: "2026-12-16T10:11:12.123456Z  INFO target: message name=value".
// The file line carries the target; the console line does not and may carry colour.

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::cortex::logging {

struct LogRecord {
  std::chrono::system_clock::time_point time;
  spdlog::level::level_enum level;
  std::string_view target;
  std::string_view message;
};

// RFC 3339 in UTC with six fractional digits: "2026-12-16T10:11:12.123456Z".
std::string format_utc_timestamp(std::chrono::system_clock::time_point time);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(spdlog::level::level_enum level);

std::string format_file_line(const LogRecord& record);
std::string format_console_line(const LogRecord& record, bool colour);

// Text from outside (client ids, file names, library messages) made safe for one log line:
// control characters, line and paragraph separators and bytes that are not UTF-8 are written
// as \n, \r, \t, \0, \u{..} or \xHH, so no value can end a line or forge another.
// Backslashes are kept, which makes escaping twice harmless.
std::string escape_log_text(std::string_view text);

// A line's message, fields included, is at most this many bytes and the cut's mark: a client
// that sends megabytes of ids cannot make every failed call cost megabytes of log file and
// output.
inline constexpr std::size_t kMaxLogMessageBytes = 8 * 1024;

// `text` escaped and cut to kMaxLogMessageBytes of its escaped form (base::text::escaped_cut):
// only the part shown is read, so a huge text costs nothing more.
std::string bounded_log_text(std::string_view text);

}  // namespace orvane::cortex::logging
