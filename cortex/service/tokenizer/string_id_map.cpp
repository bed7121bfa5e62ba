/*
 * Maps token texts to ids by linear probing over a power-of-two slot table, with the key bytes
 * appended to one arena. The table is kept at most half full, so a probe always meets an empty
 * slot and ends. Inserting and finding share one probe routine, which yields either the key's slot
 * or the empty one where it would go. The byte-token helpers build on the finished map: they
 * resolve the 256 byte names once, then turn text into ids without further hashing.
 */
#include "service/tokenizer/string_id_map.h"

#include "service/tokenizer/errors.h"
#include "service/tokenizer/model.h"

#include <cstdio>
#include <cstring>

namespace orvane::cortex::service::tokenizer {

std::uint64_t StringIdMap::hash_of(std::string_view key) {
  // FNV-1a over 8-byte words, then a final mix; the keys are short token texts.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ key.size();
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t word;
    // Copied because the key may not be aligned; the word's value follows the host's byte order.
    std::memcpy(&word, key.data() + i, 8);
    h = (h ^ word) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  for (; i < key.size(); ++i) h = (h ^ static_cast<unsigned char>(key[i])) * 0x100000001b3ULL;
  // Slots are picked by the low bits, so the high ones are folded down into them.
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}

void StringIdMap::reserve(std::size_t count) {
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(capacity, Slot{});
  // Stored hashes suffice for moving entries: keys are already unique, and their arena offsets
  // stay the same.
  for (const Slot& slot : old) {
    if (slot.length == kEmpty) continue;
    std::size_t index = slot.hash & (slots_.size() - 1);
    while (slots_[index].length != kEmpty) index = (index + 1) & (slots_.size() - 1);
    slots_[index] = slot;
  }
}

// Passing the slot count as the entry count doubles the table: 16 slots become 32.
void StringIdMap::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

// Needs a non-empty table, since the mask of zero slots would be all ones.
std::size_t StringIdMap::locate(std::string_view key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t index = hash & mask;
  while (true) {
    const Slot& slot = slots_[index];
    if (slot.length == kEmpty) return index;
    if (slot.hash == hash && slot.length == key.size() &&
        std::memcmp(arena_.data() + slot.offset, key.data(), key.size()) == 0) {
      return index;
    }
    index = (index + 1) & mask;
  }
}

void StringIdMap::assign(std::string_view key, std::uint32_t id) {
  // Keeps offsets and lengths within 32 bits and below the kEmpty marker.
  if (arena_.size() + key.size() > kEmpty - 1) throw LoadError("vocabulary is too large");
  // Must come before locate(), as growing replaces the slots. With 16 slots the ninth entry
  // triggers it.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t hash = hash_of(key);
  Slot& slot = slots_[locate(key, hash)];
  if (slot.length == kEmpty) {
    slot.hash = hash;
    slot.offset = static_cast<std::uint32_t>(arena_.size());
    slot.length = static_cast<std::uint32_t>(key.size());
    arena_.append(key);
    ++size_;
  }
  slot.id = id;
}

std::optional<std::uint32_t> StringIdMap::find(std::string_view key) const {
  return find(key, hash_of(key));
}

// `hash` must be hash_of(key); any other value misses entries that exist.
std::optional<std::uint32_t> StringIdMap::find(std::string_view key, std::uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[locate(key, hash)];
  if (slot.length == kEmpty) return std::nullopt;
  return slot.id;
}

void StringIdMap::prefetch(std::uint64_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

ByteTokenIds find_byte_tokens(const StringIdMap& vocab) {
  ByteTokenIds ids;
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    ids[static_cast<std::size_t>(b)] = vocab.find(name);
  }
  return ids;
}

bool append_byte_tokens(const ByteTokenIds& byte_ids, std::string_view text,
                        std::vector<std::uint32_t>& out) {
  // All bytes are checked before the first push, so `out` is unchanged when this returns false.
  for (const char c : text) {
    if (!byte_ids[static_cast<unsigned char>(c)]) return false;
  }
  for (const char c : text) out.push_back(*byte_ids[static_cast<unsigned char>(c)]);
  return true;
}

}  // namespace orvane::cortex::service::tokenizer
