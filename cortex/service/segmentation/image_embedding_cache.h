#pragma once

// The image entries of the most recently used image keys, so that starting a session on an
// image seen a moment ago costs no encoder run. Keys are the editor's opaque names of image
// content, compared byte for byte.

#include "service/segmentation/image_entry.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::cortex::service::segmentation {

inline constexpr std::size_t kImageCacheCapacity = 4;

class ImageEmbeddingCache {
 public:
  explicit ImageEmbeddingCache(std::size_t capacity = kImageCacheCapacity) : capacity_(capacity) {}

  // The entry of `key`, which becomes the most recently used; null when not cached.
  std::shared_ptr<ImageEntry> get(std::string_view key);

  // A key already cached is replaced and becomes the most recent; otherwise a full cache
  // first drops its least recently used entry.
  void insert(std::string key, std::shared_ptr<ImageEntry> entry);

  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t capacity_;
  // Least recently used first.
  std::vector<std::pair<std::string, std::shared_ptr<ImageEntry>>> entries_;
};

}  // namespace orvane::cortex::service::segmentation
