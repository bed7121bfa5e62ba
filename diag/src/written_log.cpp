/*
 * Keeps the lines and their byte total in step under one mutex, trims from the front after an
 * append, and lets removed lines be freed unlocked.
 */
#include "written_log.h"

#include <utility>

namespace orvane::diag::internal {

void WrittenLog::Append(std::string line) {
  if (line.size() > kMaxBytes) {
    line.resize(kMaxBytes);
  }
  std::deque<std::string> dropped;  // freed after the lock
  std::lock_guard lock(mutex_);
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  // Stops at the latest with the new line alone, which the cut above made fit.
  while (bytes_ > kMaxBytes) {
    bytes_ -= lines_.front().size();
    dropped.push_back(std::move(lines_.front()));
    lines_.pop_front();
  }
}

std::string WrittenLog::Copy() const {
  std::lock_guard lock(mutex_);
  std::string text;
  text.reserve(bytes_);
  for (const std::string& line : lines_) {
    text += line;
  }
  return text;
}

std::deque<std::string> WrittenLog::Clear() {
  std::lock_guard lock(mutex_);
  bytes_ = 0;
  return std::exchange(lines_, {});
}

}  // namespace orvane::diag::internal
