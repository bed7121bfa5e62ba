#pragma once

// Pass labels interned once for the life of the table, so that a pass stores a 16-bit index
// and copies its text only when the request is finalised. Entry 0 is the empty text.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::diag::internal {

class LabelTable {
 public:
  // Entries 0 to 65,535: at most 65,535 distinct non-empty labels.
  static constexpr std::size_t kMaxEntries = 65536;

  LabelTable();

  // Index of the label, appended when new; 0 for the empty text and when the table is full.
  uint16_t Intern(std::string_view label);
  // The text of an index; the empty text for 0 or an index past the table.
  const std::string& Text(uint16_t index) const;
  // Number of entries, the empty entry 0 included.
  std::size_t size() const { return entries_.size(); }
  void Reset();

 private:
  // A deque never moves its elements, so the index can key on views of them.
  std::deque<std::string> entries_;
  std::unordered_map<std::string_view, uint16_t> index_;
};

}  // namespace orvane::diag::internal
