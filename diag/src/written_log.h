#pragma once

// The window lines kept in memory for WrittenLog: the newest lines up to a fixed size, so a
// recorder left running for days holds a bounded amount. Readers take the current text as a
// shared snapshot and copy it without holding the recorder's lock; the writer thread, the only
// appender, builds the next text outside the lock too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::diag::internal {

class WrittenLog {
 public:
  // About an hour of one-per-second window lines.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

  // Adds a line ending with its line feed, dropping the oldest whole lines beyond kMaxBytes.
  void Append(const std::string& line);

  // The text as it is now.
  std::string Copy() const;

  // Empties the log. The old text is freed by the caller's last reference, not under a lock.
  std::shared_ptr<const std::string> Clear();

 private:
  std::shared_ptr<const std::string> Snapshot(uint64_t* generation) const;

  mutable std::mutex mutex_;  // guards the pointer and the generation only, never a copy
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
  uint64_t generation_ = 0;  // changes at every Clear
};

}  // namespace orvane::diag::internal
