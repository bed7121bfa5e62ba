#pragma once

// A read-only trie over byte strings with a value per key, for prefix searches.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::cortex::service::tokenizer {

class ByteTrie {
 public:
  // Empty keys are ignored; of equal keys the first one listed keeps its value.
  void build(std::vector<std::pair<std::string_view, std::uint32_t>> keys);

  // Calls fn(end, value) for every key equal to text[begin, end), shortest first.
  template <class Fn>
  void for_each_prefix(std::string_view text, std::size_t begin, Fn&& fn) const {
    std::uint32_t node = 0;
    for (std::size_t at = begin; at < text.size(); ++at) {
      node = child(node, static_cast<unsigned char>(text[at]));
      if (node == 0) return;
      if (nodes_[node].has_value) fn(at + 1, nodes_[node].value);
    }
  }

  bool empty() const { return nodes_.size() <= 1; }

 private:
  struct Node {
    std::uint32_t first_child = 0;
    std::uint32_t child_count = 0;
    std::uint32_t value = 0;
    bool has_value = false;
  };
  std::uint32_t child(std::uint32_t node, unsigned char label) const;  // 0 when absent

  std::vector<Node> nodes_{Node{}};
  std::vector<unsigned char> labels_{0};
  std::uint32_t root_children_[256] = {};
};

}  // namespace orvane::cortex::service::tokenizer
