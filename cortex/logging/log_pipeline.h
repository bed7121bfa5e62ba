#pragma once

// The event pipeline behind every module logger: one filter, a console output (standard output
// behind a line queue of its own), a daily file (behind another), and listeners (test captures).
// Loggers are spdlog loggers named by their target; their level is the filter's verdict for
// that target, so a filtered-out event costs no formatting.

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log_file.h"
#include "logging/log_filter.h"

namespace orvane::cortex::logging {

struct LogEvent {
  std::chrono::system_clock::time_point time;
  spdlog::level::level_enum level;
  std::string target;
  std::string message;  // with its fields, escaped for one line
};

class LogPipeline {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using ConsoleWriter = std::function<void(std::string_view line)>;
  using Listener = std::function<void(const LogEvent&)>;

  struct Outputs {
    ConsoleWriter console;  // none: no console output
    bool colour = false;
    std::shared_ptr<LineQueue> file;  // the daily file's queue; none: no file output
    Clock clock;                      // none: the time spdlog stamped on the event
  };

  // No outputs yet, filter "info".
  LogPipeline();
  LogPipeline(const LogPipeline&) = delete;
  LogPipeline& operator=(const LogPipeline&) = delete;

  // Replaces the filter (re-levelling every logger made so far) and the outputs.
  void configure(LogFilter filter, Outputs outputs);

  // The one logger of `target`, made on first use.
  std::shared_ptr<spdlog::logger> logger(std::string_view target);

  std::uint64_t add_listener(Listener listener);
  void remove_listener(std::uint64_t id);

  // Waits for the file output, if any, to write what is queued.
  bool wait_file_idle(std::chrono::milliseconds timeout);

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::mutex mutex_;
  LogFilter filter_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

// The process's pipeline. It lives until the process ends, so threads may log at any time.
LogPipeline& global_log_pipeline();

// Hands whole lines to the process's console queue (console_output.h), whose thread writes them
// to standard output: a full standard output drops lines and never holds the emitter.
LogPipeline::ConsoleWriter stdout_console();

// Waits up to `timeout` for the process's console queue to write what it holds; true at once
// when there is none.
bool wait_console_idle(std::chrono::milliseconds timeout);

}  // namespace orvane::cortex::logging
