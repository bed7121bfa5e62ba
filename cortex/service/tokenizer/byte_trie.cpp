/*
 * Builds the trie level by level from sorted keys and finds the child of a node for a given byte.
 * The children of a node lie side by side in nodes_, with their bytes at the same indexes in
 * labels_, so a node stores only a start and a count. Index 0 is the root, and since the root is
 * nobody's child, 0 also means that there is no child.
 */
#include "service/tokenizer/byte_trie.h"

#include <algorithm>

namespace orvane::cortex::service::tokenizer {

void ByteTrie::build(std::vector<std::pair<std::string_view, std::uint32_t>> keys) {
  keys.erase(
      std::remove_if(keys.begin(), keys.end(), [](const auto& k) { return k.first.empty(); }),
      keys.end());
  // Stability keeps equal keys in listed order, so the first one supplies the value. The
  // comparison treats bytes as unsigned, which leaves sibling labels ascending for the binary
  // search in child.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  nodes_.assign(1, Node{});
  labels_.assign(1, 0);
  std::fill(std::begin(root_children_), std::end(root_children_), 0);

  struct Work {
    std::uint32_t node;
    std::size_t begin, end, depth;
  };
  std::vector<Work> work{{0, 0, keys.size(), 0}};
  while (!work.empty()) {
    const Work w = work.back();
    work.pop_back();
    std::size_t group = w.begin;
    // Sorted order puts the key that ends here first.
    if (group < w.end && keys[group].first.size() == w.depth) {
      nodes_[w.node].has_value = true;
      nodes_[w.node].value = keys[group].second;
      while (group < w.end && keys[group].first.size() == w.depth) ++group;
    }
    const auto first_child = static_cast<std::uint32_t>(nodes_.size());
    while (group < w.end) {
      const auto label = static_cast<unsigned char>(keys[group].first[w.depth]);
      std::size_t group_end = group + 1;
      while (group_end < w.end &&
             static_cast<unsigned char>(keys[group_end].first[w.depth]) == label)
        ++group_end;
      // For "a", "ab" and "b", the root's children become nodes 1 and 2, and the child of "a"
      // becomes node 3.
      const auto node = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{});
      labels_.push_back(label);
      work.push_back({node, group, group_end, w.depth + 1});
      group = group_end;
    }
    // Nodes are reached by index because the pushes above may move the array.
    nodes_[w.node].first_child = first_child;
    nodes_[w.node].child_count = static_cast<std::uint32_t>(nodes_.size()) - first_child;
  }
  const Node& root = nodes_[0];
  for (std::uint32_t i = 0; i < root.child_count; ++i)
    root_children_[labels_[root.first_child + i]] = root.first_child + i;
}

std::uint32_t ByteTrie::child(std::uint32_t node, unsigned char label) const {
  if (node == 0) return root_children_[label];
  const Node& n = nodes_[node];
  const unsigned char* begin = labels_.data() + n.first_child;
  const unsigned char* end = begin + n.child_count;
  if (n.child_count <= 8) {
    for (const unsigned char* it = begin; it != end; ++it) {
      if (*it == label) return n.first_child + static_cast<std::uint32_t>(it - begin);
    }
    return 0;
  }
  const unsigned char* it = std::lower_bound(begin, end, label);
  if (it == end || *it != label) return 0;
  return n.first_child + static_cast<std::uint32_t>(it - begin);
}

}  // namespace orvane::cortex::service::tokenizer
