/*
 * Turns loaded profiles into a map of ready providers. driver_slots expands the driver table into
 * rows of word, failure prefix and factory; build_provider_registry matches each profile's driver
 * word to a row and runs its factory on a copy of the profile. A profile that fails is logged and
 * passed over, so one bad entry does not stop the others. Separately, follow_credentials forwards
 * the vault's credential events to a finished provider map.
 */
#include "service/providers/registry.h"

#include "logging/logging.h"
#include "service/provider_config/driver_table.h"
#include "service/providers/task/dialect_provider.h"

// Every driver folder's dialect.h, as the build found the folders.
#include "driver_dialects.h"

#include <type_traits>
#include <utility>

namespace orvane::cortex::service::providers {

namespace {

// The result points into the caller's slots and is valid only as long as they are. A row with an
// empty factory is passed over, so an unserved word ends like an unknown one, in nullptr.
const DriverSlot* find_slot(std::span<const DriverSlot> slots, std::string_view driver) {
  for (const auto& slot : slots) {
    if (slot.driver == driver && slot.make) return &slot;
  }
  return nullptr;
}

// The provider, or the failure text to log.
base::Expected<image_analysis::ProviderHandle, std::string> build_one(
    const provider_config::ProviderConfig& profile, std::span<const DriverSlot> slots) {
  const auto* slot = find_slot(slots, profile.driver);
  if (!slot) return base::unexpected("driver " + profile.driver + " is not wired in this build");
  auto built = slot->make(profile);
  if (!built) return base::unexpected(std::string(slot->failure_prefix) + built.error().text());
  return std::move(*built);
}

// A dialect that takes the program's OAuth settings gets them; the others need the profile
// and their client only.
template <typename Dialect>
DriverFactory factory_of(const openai_codex_oauth::CodexOAuthSettings& codex_oauth) {
  // Decided at compile time from the dialect's constructor, so a new dialect opts in to the
  // settings just by accepting them as its third argument.
  if constexpr (std::is_constructible_v<Dialect, const provider_config::ProviderConfig&,
                                        http_util::HttpClient&,
                                        openai_codex_oauth::CodexOAuthSettings>) {
    // Captured by copy, so the factory stays usable after the caller's settings are gone.
    return [codex_oauth](provider_config::ProviderConfig profile) {
      return task::make_dialect_provider<Dialect>(std::move(profile), codex_oauth);
    };
  } else {
    return [](provider_config::ProviderConfig profile) {
      return task::make_dialect_provider<Dialect>(std::move(profile));
    };
  }
}

}  // namespace

std::vector<DriverSlot> driver_slots(const openai_codex_oauth::CodexOAuthSettings& codex_oauth) {
#define ORVANE_SERVED_SLOT(word, dialect, prefix, entries) \
  DriverSlot{word, prefix, factory_of<dialect>(codex_oauth)},
// The empty factory is what marks the word as unserved; find_slot tests for it.
#define ORVANE_UNSERVED_SLOT(word, entries) DriverSlot{word, "", {}},
  return {ORVANE_PROVIDER_DRIVERS(ORVANE_SERVED_SLOT, ORVANE_UNSERVED_SLOT)};
#undef ORVANE_SERVED_SLOT
#undef ORVANE_UNSERVED_SLOT
}

void follow_credentials(ai_runtime::CredentialVault& vault,
                        std::shared_ptr<const image_analysis::ProviderMap> providers) {
  using Event = ai_runtime::CredentialVault::CredentialEvent;
  // The watcher shares ownership of the map, so the providers live at least as long as the vault
  // keeps the watcher. Any event other than registered is passed on as a revocation.
  vault.add_watcher([providers = std::move(providers)](Event event, std::string_view secret) {
    for (const auto& [id, provider] : providers->providers) {
      if (event == Event::registered)
        provider->credential_registered(secret);
      else
        provider->credential_revoked(secret);
    }
  });
}

ProviderRegistry build_provider_registry(const provider_config::LoadedProviderConfigs& loaded,
                                         std::span<const DriverSlot> slots) {
  ProviderRegistry registry;
  for (const auto& profile : loaded) {
    auto provider = build_one(profile, slots);
    if (!provider) {
      logging::warn(kLogTarget, "skipping image-analysis provider; not registered",
                    {{"provider", profile.provider_id},
                     {"driver", profile.driver},
                     {"error", provider.error()}});
      continue;
    }
    // When two profiles share a provider_id, the later one that builds replaces the earlier; a
    // later one that fails leaves the earlier in place.
    registry.insert_or_assign(profile.provider_id, std::move(*provider));
  }
  return registry;
}

}  // namespace orvane::cortex::service::providers
