#pragma once

// One region of an arena backend: pointer, size and whether the backend owns (and so frees)
// it. Move-only; a moved-from or reset region is empty and owned. `Releaser::Release(ptr)`
// frees owned memory.

#include <cstddef>

namespace orvane {

template <typename Releaser>
class SlabRegion {
 public:
  SlabRegion() = default;
  SlabRegion(void* ptr, size_t bytes, bool owned) : ptr_(ptr), bytes_(bytes), owned_(owned) {}
  SlabRegion(SlabRegion&& other) noexcept : ptr_(other.ptr_), bytes_(other.bytes_), owned_(other.owned_) {
    other.ptr_ = nullptr;
    other.bytes_ = 0;
    other.owned_ = true;
  }
  SlabRegion& operator=(SlabRegion&&) = delete;
  SlabRegion(const SlabRegion&) = delete;
  SlabRegion& operator=(const SlabRegion&) = delete;
  ~SlabRegion() { Reset(); }

  void Reset() {
    if (owned_ && ptr_ != nullptr) Releaser::Release(ptr_, bytes_);
    ptr_ = nullptr;
    bytes_ = 0;
    owned_ = true;
  }
  void* DevicePointer() const { return ptr_; }
  size_t size() const { return bytes_; }
  bool owned() const { return owned_; }

 private:
  void* ptr_ = nullptr;
  size_t bytes_ = 0;
  bool owned_ = true;
};

}  // namespace orvane
