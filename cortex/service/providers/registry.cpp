#include "service/providers/registry.h"

#include "logging/logging.h"
#include "service/providers/anthropic_messages/provider.h"
#include "service/providers/openai_chat_compatible/provider.h"
#include "service/providers/openai_codex_oauth/provider.h"
#include "service/providers/volcengine_ark/provider.h"

#include <optional>
#include <utility>

namespace orvane::cortex::service::providers {

namespace {

constexpr std::string_view kChatCompatibleFailure =
    "failed to build openai-chat-compatible provider: ";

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

}  // namespace

// The drivers arrive one by one; until a driver's factory is set here, its profiles are
// logged as not wired in this build.
std::vector<DriverSlot> driver_slots(const openai_codex_oauth::CodexOAuthSettings& codex_oauth) {
  auto make_codex = [codex_oauth](provider_config::ProviderConfig profile) {
    return openai_codex_oauth::make_openai_codex_oauth_provider(std::move(profile), codex_oauth);
  };
  return {
      {"openrouter_chat", kChatCompatibleFailure,
       openai_chat_compatible::make_openai_chat_compatible_provider},
      {"openai_chat_compatible", kChatCompatibleFailure,
       openai_chat_compatible::make_openai_chat_compatible_provider},
      {"anthropic_messages", "failed to build anthropic messages provider: ",
       anthropic_messages::make_anthropic_messages_provider},
      {"volcengine_ark_responses",
       "failed to build volcengine ark provider: ", volcengine_ark::make_volcengine_ark_provider},
      {"openai_codex_oauth", "failed to build openai-codex-oauth provider: ", make_codex},
  };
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
    registry.insert_or_assign(profile.provider_id, std::move(*provider));
  }
  return registry;
}

}  // namespace orvane::cortex::service::providers
