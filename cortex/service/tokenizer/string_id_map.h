#pragma once

// Vocabulary lookup: token text to id, in one flat open-addressing table over a single
// character arena, so that hundreds of thousands of entries load and look up quickly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::tokenizer {

class StringIdMap {
 public:
  void reserve(std::size_t count);
  // Inserts or overwrites (the later definition of a duplicated token wins).
  void assign(std::string_view key, std::uint32_t id);
  std::optional<std::uint32_t> find(std::string_view key) const;
  std::size_t size() const { return size_; }

  // For batched lookups: hash keys first and prefetch their slots, then look them up.
  static std::uint64_t hash_of(std::string_view key);
  void prefetch(std::uint64_t hash) const;
  std::optional<std::uint32_t> find(std::string_view key, std::uint64_t hash) const;

  // Calls fn(key, id) for every entry, in no particular order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& slot : slots_) {
      if (slot.length != kEmpty)
        fn(std::string_view(arena_).substr(slot.offset, slot.length), slot.id);
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = kEmpty;
    std::uint32_t id = 0;
  };
  std::size_t locate(std::string_view key, std::uint64_t hash) const;
  void grow();

  std::vector<Slot> slots_;
  std::string arena_;
  std::size_t size_ = 0;
};

}  // namespace orvane::cortex::service::tokenizer
