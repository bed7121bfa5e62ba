/*
 * Turns a word into token ids by looking up its characters and then joining neighbours by ranked
 * merges. The constructor takes the vocabulary and merges out of the tables that the definition
 * reader filled, checks them, and builds a hash table from id pairs to rank and merged id. For
 * each word, tokenize gets starting ids from initial_symbols, lets merge shrink that list in
 * place, and appends the result to the caller's ids. The model's members stay unchanged during
 * tokenizing, and the scratch buffers kept between calls are per thread.
 */
#include "service/tokenizer/bpe.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/json_fields.h"
#include "service/tokenizer/utf8.h"

#include <algorithm>

namespace orvane::cortex::service::tokenizer {
namespace {

using fields::Json;

// The left id fills the upper half, so order counts: (1, 2) gives 0x100000002 and (2, 1) gives
// 0x200000001.
std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
  return (std::uint64_t(left) << 32) | right;
}

}  // namespace

// (left id, right id) -> (rank, merged id), open addressing.
struct BpeModel::MergeTable {
  // A slot is free when its rank is kEmpty. The key cannot show this, because 0 is the valid key
  // of the pair (0, 0).
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t rank = kEmpty;
    std::uint32_t merged = 0;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  std::vector<Slot> slots;
  std::size_t mask = 0;

  explicit MergeTable(std::size_t count) {
    // The capacity stays a power of two so that mask can replace a modulo. Twelve merges fit in 16
    // slots, while thirteen need 32 because 48 < 52. The slots left free are what ends a probe for
    // an absent pair.
    std::size_t capacity = 16;
    while (capacity * 3 < count * 4) capacity *= 2;  // at most three quarters full
    slots.assign(capacity, Slot{});
    mask = capacity - 1;
  }
  // Mixes the upper half into the low bits that the mask keeps; otherwise pairs with the same
  // right id would all start at the same slot.
  static std::size_t hash(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
  }
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots[hash(key) & mask]); }
  // A later merge of the same pair replaces the earlier one.
  void assign(std::uint64_t key, std::uint32_t rank, std::uint32_t merged) {
    std::size_t index = hash(key) & mask;
    while (slots[index].rank != kEmpty && slots[index].key != key) index = (index + 1) & mask;
    slots[index] = {key, rank, merged};
  }
  // Probes onward from the hashed slot. A free slot proves the pair absent, which holds because
  // entries are never removed.
  const Slot* find(std::uint64_t key) const {
    std::size_t index = hash(key) & mask;
    while (true) {
      const Slot& slot = slots[index];
      if (slot.rank == kEmpty) return nullptr;
      if (slot.key == key) return &slot;
      index = (index + 1) & mask;
    }
  }
};

BpeModel::BpeModel(const Json& definition, ModelTables& tables) {
  const std::string where = "model";
  if (tables.vocab_form != ModelTables::VocabForm::Ids) {
    const bool missing =
        tables.vocab_form == ModelTables::VocabForm::Absent && !fields::find(definition, "vocab");
    fields::fail(where, missing ? "missing field \"vocab\"" : "vocab must map tokens to ids");
  }
  // An empty merges list leaves the form Absent but sets merges_listed, so it is accepted and
  // gives a model without merges.
  if (tables.merges_form == ModelTables::MergesForm::Absent && !tables.merges_listed) {
    fields::fail(where, "missing field \"merges\"");
  }
  if (fields::find(definition, "merges")) fields::fail(where + ".merges", "must be a list");
  if (const Json* dropout = fields::find(definition, "dropout")) {
    if (!dropout->is_number()) fields::fail(where + ".dropout", "must be a number");
    const double p = dropout->get<double>();
    if (p < 0.0 || p > 1.0) fields::fail(where + ".dropout", "must be between 0 and 1");
    if (p > 0.0)
      fields::fail(where + ".dropout", "random merge dropout is not supported for encoding");
  }
  // The vocabulary is moved out here and the merges are emptied below, so the same tables cannot
  // build a second model.
  vocab_ = std::move(tables.vocab_ids);
  unk_token_ = fields::optional_string(definition, "unk_token", where);
  continuing_subword_prefix_ =
      fields::string_or(definition, "continuing_subword_prefix", where, "");
  end_of_word_suffix_ = fields::string_or(definition, "end_of_word_suffix", where, "");
  fuse_unk_ = fields::bool_or(definition, "fuse_unk", where, false);
  byte_fallback_ = fields::bool_or(definition, "byte_fallback", where, false);
  ignore_merges_ = fields::bool_or(definition, "ignore_merges", where, false);

  byte_ids_ = find_byte_tokens(vocab_);
  // Needs vocab_ in place: it caches the id, or the absence, of every one-byte ASCII string for
  // initial_symbols.
  for (int c = 0; c < 128; ++c)
    ascii_ids_[static_cast<std::size_t>(c)] = vocab_.find(std::string(1, static_cast<char>(c)));

  // Merges as (a, b) pairs in rank order; "#version" lines of the text form are skipped.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (tables.merges_form == ModelTables::MergesForm::Lines) {
    std::size_t line_number = 0;
    for (const std::string& line : tables.merge_lines) {
      if (line.rfind("#version", 0) == 0) continue;
      ++line_number;
      const auto space = line.find(' ');
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
        fields::fail(where + ".merges", "line " + std::to_string(line_number) +
                                            " is not two tokens separated by one space");
      }
      pairs.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    tables.merge_lines.clear();
  } else {
    pairs = std::move(tables.merge_pairs);
  }

  auto table = std::make_shared<MergeTable>(pairs.size());
  const std::size_t prefix_length = continuing_subword_prefix_.size();
  // Lookups go in blocks whose table slots are prefetched first: the vocabulary is far
  // larger than the caches and the merges are many.
  constexpr std::size_t kBlock = 32;
  std::uint64_t hashes[kBlock][3];
  std::string merged[kBlock];
  std::uint64_t keys[kBlock];
  std::uint32_t merged_ids[kBlock];
  for (std::size_t block = 0; block < pairs.size(); block += kBlock) {
    const std::size_t count = std::min(kBlock, pairs.size() - block);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [a, b] = pairs[block + i];
      merged[i].assign(a);
      // The right part loses its continuation prefix: with prefix "##", "un" and "##able" give
      // "unable". The min is needed because append throws when the offset lies past the end of b.
      merged[i].append(b, std::min(prefix_length, b.size()));
      hashes[i][0] = StringIdMap::hash_of(a);
      hashes[i][1] = StringIdMap::hash_of(b);
      hashes[i][2] = StringIdMap::hash_of(merged[i]);
      for (const std::uint64_t h : hashes[i]) vocab_.prefetch(h);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto& [a, b] = pairs[block + i];
      const auto a_id = vocab_.find(a, hashes[i][0]);
      if (!a_id)
        fields::fail(where + ".merges", "token " + fields::quoted(a) + " is not in the vocabulary");
      const auto b_id = vocab_.find(b, hashes[i][1]);
      if (!b_id)
        fields::fail(where + ".merges", "token " + fields::quoted(b) + " is not in the vocabulary");
      const auto merged_id = vocab_.find(merged[i], hashes[i][2]);
      if (!merged_id)
        fields::fail(where + ".merges",
                     "token " + fields::quoted(merged[i]) + " is not in the vocabulary");
      keys[i] = pair_key(*a_id, *b_id);
      merged_ids[i] = *merged_id;
      table->prefetch(keys[i]);
    }
    // The rank is the position in the whole list, so the first pair of the second block has rank
    // 32. Assigning in list order is what lets a later duplicate win.
    for (std::size_t i = 0; i < count; ++i)
      table->assign(keys[i], static_cast<std::uint32_t>(block + i), merged_ids[i]);
  }
  // The shared pointer remembers how to destroy the table from here, so the header can leave
  // MergeTable incomplete. Copies of the model share one table.
  merges_ = std::move(table);
}

// Appends one id per known character. With X and Y unknown, no byte fallback and unknown id 0,
// "aXYb" gives a, 0, b when fuse_unk_ is set and a, 0, 0, b when it is not.
void BpeModel::initial_symbols(std::string_view word, std::vector<std::uint32_t>& symbols) const {
  // A pending unknown token, held back so that neighbouring unknowns can fuse into it.
  bool pending_unk = false;
  std::uint32_t unk_id = 0;
  const bool decorate = !continuing_subword_prefix_.empty() || !end_of_word_suffix_.empty();
  std::string buffer;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t length = utf8::sequence_length(static_cast<unsigned char>(word[pos]));
    std::string_view unit = word.substr(pos, length);
    // With prefix "##" and suffix "</w>", "cat" is looked up as "c", "##a" and "##t</w>". A
    // one-character word gets only the suffix.
    if (decorate) {
      buffer.clear();
      if (pos != 0) buffer.append(continuing_subword_prefix_);
      buffer.append(unit);
      if (pos + length == word.size()) buffer.append(end_of_word_suffix_);
      unit = buffer;
    }
    pos += length;
    // Plain ASCII characters are looked up in a small table instead of the vocabulary.
    const auto id = !decorate && length == 1 ? ascii_ids_[static_cast<unsigned char>(unit[0])]
                                             : vocab_.find(unit);
    if (id) {
      if (pending_unk) symbols.push_back(unk_id);
      pending_unk = false;
      symbols.push_back(*id);
      continue;
    }
    if (byte_fallback_ && append_byte_tokens(byte_ids_, unit, symbols)) continue;
    if (!unk_token_) continue;  // without an unknown token the character is dropped
    if (pending_unk && fuse_unk_) continue;
    if (pending_unk) symbols.push_back(unk_id);
    // Looked up only when an unknown character turns up, so a vocabulary without the unknown token
    // still handles words made of known characters.
    const auto found = vocab_.find(*unk_token_);
    if (!found)
      throw EncodeError("unknown token " + fields::quoted(*unk_token_) +
                        " is not in the vocabulary");
    pending_unk = true;
    unk_id = *found;
  }
  // An unknown run at the end of the word has no later character to flush it.
  if (pending_unk) symbols.push_back(unk_id);
}

// Keeps the symbols as a linked list inside an array and pops candidate pairs from a heap. For a b
// c with merges (b, c) at rank 0, (a, bc) at rank 1 and (a, b) at rank 2, it joins b c, pushes (a,
// bc), joins that into abc, and then drops the outdated (a, b) entry.
void BpeModel::merge(std::vector<std::uint32_t>& symbols) const {
  const std::size_t n = symbols.size();
  if (n < 2) return;
  struct Node {
    std::uint32_t id;
    std::int32_t prev;
    std::int32_t next;
    bool alive;
  };
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t pos;
    std::uint32_t merged;
  };
  // Min-heap on (rank, pos).
  const auto later = [](const Candidate& a, const Candidate& b) {
    // The standard heap puts the greatest element on top, so the comparison is reversed. For "aaa"
    // with a merge (a, a), positions 0 and 1 tie on rank and position 0 goes first, giving aa, a.
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  };
  thread_local std::vector<Node> nodes;
  thread_local std::vector<Candidate> heap;
  nodes.clear();
  heap.clear();
  for (std::size_t i = 0; i < n; ++i) {
    nodes.push_back({symbols[i], static_cast<std::int32_t>(i) - 1,
                     i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1, true});
  }
  const MergeTable& table = *merges_;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (const auto* m = table.find(pair_key(symbols[i], symbols[i + 1]))) {
      heap.push_back({m->rank, static_cast<std::uint32_t>(i), m->merged});
    }
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Candidate top = heap.back();
    heap.pop_back();
    // This reference stays valid through the iteration because nodes no longer grows; only heap
    // does.
    Node& left = nodes[top.pos];
    // Heap entries are not removed when a merge overtakes them. Here the left symbol was absorbed,
    // or it has become the last one and has no partner.
    if (!left.alive || left.next < 0) continue;
    const std::size_t right_pos = static_cast<std::size_t>(left.next);
    const Node right = nodes[right_pos];
    // Skip entries made stale by earlier merges.
    const auto* current = table.find(pair_key(left.id, right.id));
    if (!current || current->merged != top.merged) continue;
    // The merged symbol takes over the left node and the right node dies, so array order remains
    // text order for the final collection.
    left.id = top.merged;
    left.next = right.next;
    nodes[right_pos].alive = false;
    if (right.next >= 0)
      nodes[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
    // The new symbol forms new pairs with both neighbours. A candidate is filed under the position
    // of its left member, hence left.prev here and top.pos below.
    if (left.prev >= 0) {
      const Node& before = nodes[static_cast<std::size_t>(left.prev)];
      if (const auto* m = table.find(pair_key(before.id, left.id))) {
        heap.push_back({m->rank, static_cast<std::uint32_t>(left.prev), m->merged});
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    if (left.next >= 0) {
      const Node& after = nodes[static_cast<std::size_t>(left.next)];
      if (const auto* m = table.find(pair_key(left.id, after.id))) {
        heap.push_back({m->rank, top.pos, m->merged});
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  symbols.clear();
  for (const Node& node : nodes) {
    if (node.alive) symbols.push_back(node.id);
  }
}

void BpeModel::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  // The whole word is tried as it stands, without prefix or suffix. If it is not in the
  // vocabulary, the merges are still applied.
  if (ignore_merges_) {
    if (const auto id = vocab_.find(word)) {
      ids.push_back(*id);
      return;
    }
  }
  // A separate buffer is needed because merge rewrites its entire input, and ids may already hold
  // the tokens of earlier words.
  thread_local std::vector<std::uint32_t> symbols;
  symbols.clear();
  initial_symbols(word, symbols);
  merge(symbols);
  ids.insert(ids.end(), symbols.begin(), symbols.end());
}

}  // namespace orvane::cortex::service::tokenizer
