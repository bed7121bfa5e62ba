/*
 * Stores what one target logs in memory by hanging an extra sink on that target's logger. The
 * capture and the logger share the sink until the destructor takes it off the logger's list, and
 * readers get copies of the stored lines.
 */
#include "log_capture.h"

#include "logging.h"

#include <algorithm>

namespace orvane::cortex::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The base sink already holds mutex_ here, so locking again would deadlock. The payload is
    // only a view, hence the copy.
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;
};

LogCapture::LogCapture(std::string_view target)
    : logger_(logging::logger(target)), sink_(std::make_shared<Sink>()) {
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<CapturedLine> LogCapture::lines() const { return sink_->lines(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& line : sink_->lines()) out.push_back(line.message);
  return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace orvane::cortex::testing
