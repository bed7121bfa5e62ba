/*
 * Keeps the requests under way in fixed slots, reached through a linear-probing index of 128
 * buckets. An insert pairs an empty bucket with a slot from the free stack; an erase returns the
 * slot and closes the gap in the index. A newly taken slot still holds the fields of its last
 * request, so it needs Start before use.
 */
#include "in_flight_table.h"

#include <algorithm>

namespace orvane::diag::internal {

void InFlightRequest::Start(uint64_t id, PreviewFrameRole new_role, PreviewQuality new_quality,
                            std::string_view new_label, bool new_input_driven, int64_t now) {
  request_id = id;
  input_serial = 0;
  role = new_role;
  quality = new_quality;
  label.assign(new_label);
  input_driven = new_input_driven;
  input_aux_ns = input_start_ns = qml_aux_ns = qml_start_ns = 0;
  submit_ns = now;
  schedule_wait_ns = extra_sched_ns = scheduled_ns = worker_start_ns = sink_submit_ns = 0;
  producer_ready_ns = present_wake_ns = gui_update_ns = consume_begin_ns = 0;
  presented_ns = imported_ns = swapped_ns = frame_end_ns = 0;
  render_serial = 0;
  render_width = render_height = 0;
  std::fill(std::begin(cpu_stage_ns), std::end(cpu_stage_ns), 0);
  has_develop = false;
  has_resources = false;
  gpu_request_status = PreviewGpuTimeStatus::None;
  gpu_request_ns = 0;
  develop = PreviewDevelopDecodeParams{};
  resources = PreviewResourceSnapshot{};
  pass_count = 0;
  interval_count = 0;
}

void InFlightRequest::RemoveInterval(uint8_t index) {
  // The index must be below the count. With four intervals and index 1, slots 2 and 3 move to 1
  // and 2; copying forward is sound because the target starts before the source.
  std::copy(intervals + index + 1, intervals + interval_count, intervals + index);
  --interval_count;
}

InFlightTable::InFlightTable() { Clear(); }

std::size_t InFlightTable::HomeOf(uint64_t id) {
  // Fibonacci hashing spreads sequential ids over the buckets.
  return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 57) & (kBuckets - 1);
}

std::size_t InFlightTable::Probe(uint64_t id) const {
  std::size_t index = HomeOf(id);
  // This ends because at most 64 of the 128 buckets are taken, so an empty one is always met.
  while (buckets_[index].id != 0 && buckets_[index].id != id) {
    index = (index + 1) & (kBuckets - 1);
  }
  return index;
}

InFlightRequest* InFlightTable::Find(uint64_t id) {
  if (id == 0) {
    return nullptr;
  }
  const Bucket& bucket = buckets_[Probe(id)];
  return bucket.id == id ? &slots_[bucket.slot] : nullptr;
}

InFlightRequest* InFlightTable::FindOrInsert(uint64_t id, bool& inserted) {
  inserted = false;
  if (id == 0) {
    return nullptr;
  }
  Bucket& bucket = buckets_[Probe(id)];
  if (bucket.id == id) {
    return &slots_[bucket.slot];
  }
  // Tested after the lookup, so a full table still returns the requests it holds.
  if (free_count_ == 0) {
    return nullptr;
  }
  bucket.id = id;
  bucket.slot = free_slots_[--free_count_];
  ++size_;
  inserted = true;
  return &slots_[bucket.slot];
}

void InFlightTable::Erase(uint64_t id) {
  std::size_t hole = Probe(id);
  if (buckets_[hole].id != id) {
    return;
  }
  free_slots_[free_count_++] = buckets_[hole].slot;
  slots_[buckets_[hole].slot].label.clear();
  --size_;
  // Backward-shift deletion keeps every probe chain unbroken without tombstones.
  std::size_t next = (hole + 1) & (kBuckets - 1);
  while (buckets_[next].id != 0) {
    const std::size_t home = HomeOf(buckets_[next].id);
    // The entry may move into the hole only if the hole lies on its probe path home..next.
    const bool hole_on_path = ((next - home) & (kBuckets - 1)) >= ((next - hole) & (kBuckets - 1));
    // With the hole at 10 and an entry at 12, a home of 10 lets it move (2 >= 2), while a home of
    // 11 keeps it (1 >= 2 fails), since a probe from 11 would never look at 10.
    if (hole_on_path) {
      buckets_[hole] = buckets_[next];
      hole = next;
    }
    next = (next + 1) & (kBuckets - 1);
  }
  buckets_[hole] = Bucket{};
}

void InFlightTable::Clear() {
  buckets_.fill(Bucket{});
  for (std::size_t i = 0; i < kCapacity; ++i) {
    // Filled downwards, so the first insert pops slot 0.
    free_slots_[i] = static_cast<uint8_t>(kCapacity - 1 - i);
    slots_[i].label.clear();
  }
  free_count_ = kCapacity;
  size_ = 0;
}

}  // namespace orvane::diag::internal
