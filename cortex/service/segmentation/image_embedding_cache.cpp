/*
 * Keeps cached images in order of use, so position in the vector is the only record of recency. A
 * hit or an insert puts its entry at the back, and eviction takes the front.
 */
#include "service/segmentation/image_embedding_cache.h"

#include <algorithm>

namespace orvane::cortex::service::segmentation {

std::shared_ptr<ImageEntry> ImageEmbeddingCache::get(std::string_view key) {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [key](const auto& cached) { return cached.first == key; });
  if (found == entries_.end()) return nullptr;
  // With entries a, b, c, a hit on b leaves a, c, b; the others keep their order.
  std::rotate(found, found + 1, entries_.end());
  return entries_.back().second;
}

void ImageEmbeddingCache::insert(std::string key, std::shared_ptr<ImageEntry> entry) {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&key](const auto& cached) { return cached.first == key; });
  if (found != entries_.end()) {
    // Replacing frees a place itself, so no other entry is dropped.
    entries_.erase(found);
  } else if (entries_.size() >= capacity_ && !entries_.empty()) {
    entries_.erase(entries_.begin());
  }
  entries_.emplace_back(std::move(key), std::move(entry));
}

}  // namespace orvane::cortex::service::segmentation
