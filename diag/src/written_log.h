#pragma once

// The window lines kept in memory for WrittenLog: the newest lines up to a fixed size, so a
// recorder left running for days holds a bounded amount. The lines have a lock of their own,
// so appending (the writer thread) and copying (any caller of WrittenLog) never hold the
// recorder's lock, and recording calls never wait for a copy.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace orvane::diag::internal {

class WrittenLog {
 public:
  // About an hour of one-per-second window lines.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

  // Adds a line ending with its line feed, dropping the oldest whole lines beyond kMaxBytes
  // (a single line longer than that keeps only its first kMaxBytes).
  void Append(std::string line);

  // The kept lines, oldest first, as one text.
  std::string Copy() const;

  // Empties the log; the caller frees what it returns, outside any lock.
  std::deque<std::string> Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
};

}  // namespace orvane::diag::internal
