#pragma once

// The bounded queue of finished records between the recording threads and the writer. Its
// slots keep their storage: the writer swaps its drained batch back in as the next queue, so
// in a steady state filling a record reuses the strings and vectors of an earlier one and
// neither side allocates or frees memory the other allocated.

#include <cstddef>
#include <vector>

#include "orvane/diag/preview_types.h"

namespace orvane::diag::internal {

class RecordQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The next slot, holding whatever an earlier record left in it; the caller overwrites
  // every field.
  PreviewRequestRecord& Append() {
    if (size_ == slots_.size()) {
      slots_.emplace_back();
    }
    return slots_[size_++];
  }

  // Empties the queue and keeps the slots' storage.
  void Clear() { size_ = 0; }

  void Swap(RecordQueue& other) {
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
  }

  const PreviewRequestRecord* begin() const { return slots_.data(); }
  const PreviewRequestRecord* end() const { return slots_.data() + size_; }

 private:
  std::vector<PreviewRequestRecord> slots_;
  std::size_t size_ = 0;
};

}  // namespace orvane::diag::internal
