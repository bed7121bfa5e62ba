#include "written_log.h"

#include <string_view>
#include <utility>

namespace orvane::diag::internal {

std::shared_ptr<const std::string> WrittenLog::Snapshot(uint64_t* generation) const {
  std::lock_guard lock(mutex_);
  if (generation != nullptr) {
    *generation = generation_;
  }
  return text_;
}

void WrittenLog::Append(const std::string& line) {
  uint64_t generation = 0;
  const std::shared_ptr<const std::string> old = Snapshot(&generation);

  // Keep the newest lines that fit beside the new one, cut at a line start.
  std::string_view kept(*old);
  if (line.size() >= kMaxBytes) {
    kept = {};
  } else if (kept.size() + line.size() > kMaxBytes) {
    kept.remove_prefix(kept.size() + line.size() - kMaxBytes);
    const std::size_t next_line = kept.find('\n');
    kept = next_line == std::string_view::npos ? std::string_view{} : kept.substr(next_line + 1);
  }
  auto next = std::make_shared<std::string>();
  next->reserve(kept.size() + line.size());
  next->append(kept);
  next->append(line, 0, kMaxBytes);

  std::shared_ptr<const std::string> replaced = std::move(next);
  {
    std::lock_guard lock(mutex_);
    if (generation_ != generation) {
      // Cleared since the snapshot: the line starts the new log alone.
      replaced = std::make_shared<const std::string>(line, 0, kMaxBytes);
    }
    std::swap(text_, replaced);
  }
}

std::string WrittenLog::Copy() const { return *Snapshot(nullptr); }

std::shared_ptr<const std::string> WrittenLog::Clear() {
  auto empty = std::make_shared<const std::string>();
  std::lock_guard lock(mutex_);
  ++generation_;
  std::swap(text_, empty);
  return empty;
}

}  // namespace orvane::diag::internal
