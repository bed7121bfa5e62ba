#pragma once

// The in-flight map: at most 64 requests keyed by their non-zero id. The requests sit in a
// fixed slot array and a small open-addressing index maps ids to slots, so neither a lookup
// nor a submit allocates and pointers to a request stay valid until it is erased.

#include <array>
#include <cstddef>
#include <cstdint>

#include "in_flight_request.h"

namespace orvane::diag::internal {

class InFlightTable {
 public:
  static constexpr std::size_t kCapacity = 64;

  InFlightTable();

  std::size_t size() const { return size_; }
  InFlightRequest* Find(uint64_t id);
  // The request with this id, or a newly taken slot for it; nullptr when the table is full.
  // `inserted` tells which.
  InFlightRequest* FindOrInsert(uint64_t id, bool& inserted);
  void Erase(uint64_t id);
  void Clear();

  template <typename Fn>
  void ForEach(Fn&& fn) {
    for (const Bucket& bucket : buckets_) {
      if (bucket.id != 0) {
        fn(slots_[bucket.slot]);
      }
    }
  }

 private:
  static constexpr std::size_t kBuckets = 128;  // a power of two, at most half full
  struct Bucket {
    uint64_t id = 0;  // 0: empty
    uint8_t slot = 0;
  };

  static std::size_t HomeOf(uint64_t id);
  // Bucket holding `id`, or the empty bucket where it would go.
  std::size_t Probe(uint64_t id) const;

  std::array<Bucket, kBuckets> buckets_{};
  std::array<uint8_t, kCapacity> free_slots_{};
  std::size_t free_count_ = 0;
  std::size_t size_ = 0;
  std::array<InFlightRequest, kCapacity> slots_{};
};

}  // namespace orvane::diag::internal
