/*
 * Fans each event out from the spdlog loggers to the console, the file queue and the listeners.
 * The loggers made here share one sink, which holds the current outputs; a logger's level, set
 * from the filter, decides beforehand whether an event reaches it. Outputs can be replaced while
 * other threads log. The console queue is process-wide and is created on first use.
 */
#include "logging/log_pipeline.h"

#include <spdlog/sinks/sink.h>
#include <unistd.h>

#include <system_error>

#include "logging/console_output.h"
#include "logging/log_line.h"

namespace orvane::cortex::logging {

class LogPipeline::Sink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // Copying the pointer under the lock keeps these outputs, and their queue, alive for the whole
    // call even if set_outputs replaces them meanwhile.
    std::shared_ptr<const Outputs> outputs;
    {
      std::lock_guard lock(outputs_mutex_);
      outputs = outputs_;
    }
    // The record only views this string, so it must outlive both format calls and may be moved
    // into the event only afterwards.
    std::string message =
        bounded_log_text(std::string_view(msg.payload.data(), msg.payload.size()));
    LogRecord record{outputs->clock ? outputs->clock() : msg.time, msg.level,
                     std::string_view(msg.logger_name.data(), msg.logger_name.size()), message};
    if (outputs->console) outputs->console(format_console_line(record, outputs->colour));
    if (outputs->file) outputs->file->push({record.time, format_file_line(record)});
    // The lock is held while listeners run, so they get events one at a time and must not emit
    // through this pipeline or add or remove a listener: the mutex is not recursive.
    std::lock_guard lock(listeners_mutex_);
    if (listeners_.empty()) return;
    LogEvent event{record.time, record.level, std::string(record.target), std::move(message)};
    for (const auto& [id, listener] : listeners_) listener(event);
  }

  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void set_outputs(Outputs outputs) {
    auto shared = std::make_shared<const Outputs>(std::move(outputs));
    std::lock_guard lock(outputs_mutex_);
    outputs_ = std::move(shared);
  }

  std::shared_ptr<LineQueue> file() {
    std::lock_guard lock(outputs_mutex_);
    return outputs_->file;
  }

  std::uint64_t add_listener(Listener listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.emplace(++last_listener_id_, std::move(listener));
    return last_listener_id_;
  }

  void remove_listener(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
  }

 private:
  std::mutex outputs_mutex_;
  // Never null, so an event logged before configure finds empty outputs instead of a null pointer.
  std::shared_ptr<const Outputs> outputs_ = std::make_shared<const Outputs>();
  std::mutex listeners_mutex_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t last_listener_id_ = 0;
};

LogPipeline::LogPipeline() : sink_(std::make_shared<Sink>()) {}

void LogPipeline::configure(LogFilter filter, Outputs outputs) {
  // New outputs go in first, so an event that only the new filter admits reaches them and not the
  // old ones.
  sink_->set_outputs(std::move(outputs));
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
  for (auto& [target, logger] : loggers_) logger->set_level(filter_.level_for(target));
}

std::shared_ptr<spdlog::logger> LogPipeline::logger(std::string_view target) {
  // Held from lookup to insertion, so two threads asking for one new target get the same logger.
  std::lock_guard lock(mutex_);
  auto found = loggers_.find(target);
  if (found != loggers_.end()) return found->second;
  auto created = std::make_shared<spdlog::logger>(std::string(target), sink_);
  created->set_level(filter_.level_for(target));
  loggers_.emplace(std::string(target), created);
  return created;
}

std::uint64_t LogPipeline::add_listener(Listener listener) {
  return sink_->add_listener(std::move(listener));
}

void LogPipeline::remove_listener(std::uint64_t id) { sink_->remove_listener(id); }

bool LogPipeline::wait_file_idle(std::chrono::milliseconds timeout) {
  auto file = sink_->file();
  return !file || file->wait_idle(timeout);
}

LogPipeline& global_log_pipeline() {
  static LogPipeline* pipeline = new LogPipeline();
  return *pipeline;
}

namespace {

// One queue for the process, never destroyed: threads may log until the process ends.
LineQueue* process_console_queue() {
  // Initialized once even under concurrent first calls; a failed start is kept as null and not
  // tried again.
  static LineQueue* const queue = []() -> LineQueue* {
    try {
      return start_console_queue(STDOUT_FILENO).release();
    } catch (const std::system_error&) {
      return nullptr;  // no writer thread: no console output rather than blocking emitters
    }
  }();
  return queue;
}

}  // namespace

LogPipeline::ConsoleWriter stdout_console() {
  LineQueue* const queue = process_console_queue();
  return [queue](std::string_view line) {
    if (queue) queue->push({{}, std::string(line)});
  };
}

bool wait_console_idle(std::chrono::milliseconds timeout) {
  LineQueue* const queue = process_console_queue();
  return queue == nullptr || queue->wait_idle(timeout);
}

}  // namespace orvane::cortex::logging
