#include "tests/support/log_capture.h"

namespace orvane::cortex::logging {

LogCapture::LogCapture() {
  listener_id_ = global_log_pipeline().add_listener([this](const LogEvent& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    arrived_.notify_all();
  });
}

LogCapture::~LogCapture() { global_log_pipeline().remove_listener(listener_id_); }

std::vector<LogEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<LogEvent> LogCapture::events_for(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<LogEvent> matching;
  for (const auto& event : events_) {
    if (event.target == target) matching.push_back(event);
  }
  return matching;
}

std::vector<std::string> LogCapture::messages_for(std::string_view target) const {
  std::vector<std::string> messages;
  for (auto& event : events_for(target)) messages.push_back(std::move(event.message));
  return messages;
}

bool LogCapture::contains(std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return contains_locked(target, message);
}

bool LogCapture::wait_for(std::string_view target, std::string_view message,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return contains_locked(target, message); });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool LogCapture::contains_locked(std::string_view target, std::string_view message) const {
  for (const auto& event : events_) {
    if (event.target == target && event.message == message) return true;
  }
  return false;
}

}  // namespace orvane::cortex::logging
