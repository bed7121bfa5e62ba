#pragma once

// Test capture of the service's events: while a LogCapture lives, every event that passes the
// filter (INFO and above unless SPDLOG_LEVEL says otherwise) is recorded with its level,
// target and message text ("received Ping request request_id=abc"). Works with or without
// init_logging; before it, events reach captures only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_pipeline.h"

namespace orvane::cortex::logging {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEvent> events() const;
  std::vector<LogEvent> events_for(std::string_view target) const;
  // The message texts of `target`'s events, in order.
  std::vector<std::string> messages_for(std::string_view target) const;

  // An event of `target` whose message, fields included, equals `message`.
  bool contains(std::string_view target, std::string_view message) const;
  // The same, waiting up to `timeout` for events from other threads.
  bool wait_for(std::string_view target, std::string_view message,
                std::chrono::milliseconds timeout) const;

  void clear();

 private:
  bool contains_locked(std::string_view target, std::string_view message) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<LogEvent> events_;
  std::uint64_t listener_id_;
};

}  // namespace orvane::cortex::logging
