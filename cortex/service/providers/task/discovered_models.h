#pragma once

// The models live listings found beyond the profile's catalogue, remembered for the life of
// the service so that later calls may name them. The list only grows and its slugs are unique.
// It holds at most kMaxDiscoveredModels entries, each of at most kMaxDiscoveredEntryBytes
// (slug and display name together): a listing past either bound is still answered whole, only
// the models past it are not remembered.
//
// A lookup never waits for a merge: the list is an immutable snapshot whose pointer the lock
// guards, so a reader holds the lock only to copy that pointer. A merge builds the next
// snapshot outside the lock, in time linear in the listing and the list, and swaps it in when
// no other merge swapped meanwhile (else it builds again on the newer one), so overlapping
// listings still merge one after the other.

#include "runtime/poisonable_mutex.h"
#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::task {

inline constexpr std::size_t kMaxDiscoveredModels = 8192;
inline constexpr std::size_t kMaxDiscoveredEntryBytes = 1024;

class DiscoveredModels {
 public:
  // `lock_name` is how a poisoned lock is named: "discovered_models mutex poisoned".
  explicit DiscoveredModels(std::string lock_name = "discovered_models");
  ~DiscoveredModels();
  DiscoveredModels(const DiscoveredModels&) = delete;
  DiscoveredModels& operator=(const DiscoveredModels&) = delete;

  // A copy of the entry whose slug equals `slug` exactly. Throws LockPoisoned for a poisoned
  // list.
  std::optional<provider_config::ModelConfig> find(std::string_view slug) const;
  std::size_t size() const;

  // Adds every listed model that neither the catalogue nor the list already has, in listing
  // order, as a vision model with structured output and the profile's image limit, up to the
  // bounds. Throws LockPoisoned for a poisoned list.
  void merge(const provider_config::ProviderConfig& profile,
             std::span<const image_analysis::DiscoveredModel> listed);

 private:
  struct Snapshot;
  std::shared_ptr<const Snapshot> snapshot() const;

  mutable runtime::PoisonableMutex<std::shared_ptr<const Snapshot>> current_;
};

}  // namespace orvane::cortex::service::providers::task
