/*
 * Gives each distinct label a 16-bit index by appending its text to a deque and looking it up
 * through a hash map.
 */
#include "label_table.h"

namespace orvane::diag::internal {

LabelTable::LabelTable() { Reset(); }

uint16_t LabelTable::Intern(std::string_view label) {
  if (label.empty()) {
    return 0;
  }
  if (const auto found = index_.find(label); found != index_.end()) {
    return found->second;
  }
  if (entries_.size() >= kMaxEntries) {
    return 0;
  }
  const auto index = static_cast<uint16_t>(entries_.size());
  const std::string& stored = entries_.emplace_back(label);
  // The key must view the stored copy, as the caller's text may not outlive this call.
  index_.emplace(std::string_view(stored), index);
  return index;
}

const std::string& LabelTable::Text(uint16_t index) const {
  return index < entries_.size() ? entries_[index] : entries_[0];
}

void LabelTable::Reset() {
  index_.clear();
  entries_.clear();
  entries_.emplace_back();
}

}  // namespace orvane::diag::internal
