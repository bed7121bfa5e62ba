/*
 * Keeps a growing list of models as an immutable snapshot behind a locked pointer. Lookups copy
 * the pointer and search without the lock, while a merge filters the listing, builds a larger copy
 * and swaps it in only if the list it started from is still the current one.
 */
#include "service/providers/task/discovered_models.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvane::cortex::service::providers::task {

using provider_config::ModelConfig;

// Keys view the slugs of the entries they map to, which the snapshot shares and never changes.
struct DiscoveredModels::Snapshot {
  // Copying the map copies pointers and not entries, so the copied keys still view live slugs; a
  // key must never outlast its entry.
  std::unordered_map<std::string_view, std::shared_ptr<const ModelConfig>> by_slug;
};

namespace {

ModelConfig discovered_entry(const provider_config::ProviderConfig& profile,
                             const image_analysis::DiscoveredModel& found) {
  ModelConfig entry;
  entry.slug = found.model_id();
  entry.display_name = found.display_name();
  // Assumed for each listed model, not read from the listing; the structured-output gate later
  // relies on this flag.
  entry.supports_vision = true;
  entry.supports_structured_output = true;
  entry.max_image_bytes = profile.limits.max_image_bytes;
  return entry;
}

// The listing's first mention of each model the catalogue does not hold and the entry bound
// admits, in listing order.
std::vector<const image_analysis::DiscoveredModel*> new_to_catalogue(
    const provider_config::ProviderConfig& profile,
    std::span<const image_analysis::DiscoveredModel> listed) {
  // Seeding the set with the catalogue lets one insert reject both known and repeated slugs:
  // catalogue a with listing a, b, b yields one b.
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : profile.models) seen.insert(entry.slug);
  std::vector<const image_analysis::DiscoveredModel*> candidates;
  for (const auto& found : listed) {
    // Skipped before the slug is marked as seen, so a later mention with a shorter display name
    // can still be taken. A total of 1024 bytes passes, 1025 does not.
    if (found.model_id().size() + found.display_name().size() > kMaxDiscoveredEntryBytes) continue;
    if (seen.insert(found.model_id()).second) candidates.push_back(&found);
  }
  return candidates;
}

}  // namespace

DiscoveredModels::DiscoveredModels(std::string lock_name)
    : current_(std::move(lock_name), std::make_shared<const Snapshot>()) {}

DiscoveredModels::~DiscoveredModels() = default;

std::shared_ptr<const DiscoveredModels::Snapshot> DiscoveredModels::snapshot() const {
  auto current = current_.lock();
  return *current;
}

std::optional<ModelConfig> DiscoveredModels::find(std::string_view slug) const {
  const auto models = snapshot();
  const auto found = models->by_slug.find(slug);
  if (found == models->by_slug.end()) return std::nullopt;
  return found->second->clone();
}

std::size_t DiscoveredModels::size() const { return snapshot()->by_slug.size(); }

void DiscoveredModels::merge(const provider_config::ProviderConfig& profile,
                             std::span<const image_analysis::DiscoveredModel> listed) {
  const auto candidates = new_to_catalogue(profile, listed);
  auto base = snapshot();
  while (true) {
    std::shared_ptr<Snapshot> next;
    for (const auto* found : candidates) {
      // Once a copy exists it is the one consulted, so the bound counts this pass's additions:
      // from 8191 entries, one more fits and the next candidate ends the loop.
      const auto& models = next ? next->by_slug : base->by_slug;
      if (models.size() >= kMaxDiscoveredModels) break;
      if (models.contains(found->model_id())) continue;
      if (!next) next = std::make_shared<Snapshot>(*base);
      auto entry = std::make_shared<const ModelConfig>(discovered_entry(profile, *found));
      next->by_slug.emplace(entry->slug, std::move(entry));
    }
    if (!next) return;
    std::shared_ptr<const Snapshot> replaced = std::move(next);
    {
      auto current = current_.lock();
      // Comparing pointers is enough, because holding base keeps its address from being reused.
      if (*current == base) {
        // The old snapshot leaves with `replaced`, after the lock.
        std::swap(*current, replaced);
        return;
      }
      // Another merge got in first; building again on its list keeps its additions.
      base = *current;
    }
  }
}

}  // namespace orvane::cortex::service::providers::task
