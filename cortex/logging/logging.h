#pragma once

// Structured events of the service: a level, a module target beneath "orvane_cortex",
// a message and named fields, written as "message name=value name=value".
//
// Events go to standard output ("<time> <LEVEL> <message>") and to the daily UTC file
// log/orvane_cortex.log.YYYY-MM-DD beside the executable ("<time> <LEVEL> <target>: <message>").
// SPDLOG_LEVEL filters them (see log_filter.h); NO_COLOR turns console colours off.

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log_filter.h"
#include "logging/log_line.h"
#include "logging/log_pipeline.h"

namespace orvane::cortex::logging {

struct Field {
  std::string_view name;
  std::string value;
};

// The logger of one module target, for example "orvane_cortex::server::health".
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Message followed by " name=value" per field; values are cut and escaped (bounded_log_text), so
// text from outside cannot break the line.
std::string format_event(std::string_view message, std::initializer_list<Field> fields);

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(spdlog::level::info, target, message, fields);
}

inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(spdlog::level::warn, target, message, fields);
}

// Sets up the process's logging from its environment: console, the daily file in the log
// directory (console only when that cannot be created), the filter, and gRPC core and protobuf
// messages routed into the same pipeline. First thing on the server thread; later calls do
// nothing. A log file that cannot be opened, or a writer thread that cannot start, is a
// StartupPanic.
void init_logging();

// Waits for the file and console outputs to write what they still hold, for a process about to
// end: `timeout` at most for both together (kLogFlushBound at exit). False on timeout.
bool flush_log_outputs(std::chrono::milliseconds timeout);

// The parts of init_logging, for tests and for the pieces above.
bool colour_enabled(const base::Environment& env);

// "log" in the executable's directory, else in the working directory, else "./log".
std::filesystem::path log_directory(const std::optional<std::filesystem::path>& executable_dir,
                                    const std::optional<std::filesystem::path>& working_dir);

struct LoggingSetup {
  std::filesystem::path directory;
  bool colour = true;
  LogFilter filter;
  LogPipeline::ConsoleWriter console;
  LogPipeline::Clock clock;
  DailyLogFile::WriteHook before_write;
};

// Creates the directory and the file output and configures `pipeline` with them, then emits
// "file logging initialized". Without the directory, the console alone and no event.
void install_logging(LogPipeline& pipeline, LoggingSetup setup);

// gRPC core's and protobuf's own messages into the process pipeline, under the targets "grpc"
// and "protobuf". gRPC's verbosity follows the filter unless GRPC_VERBOSITY says otherwise.
void install_library_log_bridges(const LogFilter& filter, const base::Environment& env);

}  // namespace orvane::cortex::logging
