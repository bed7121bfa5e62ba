#pragma once

// The one table of driver words. A profile's `driver` must be one of them; profile validation,
// the capability list and the provider registry all read this table, so a driver is added by
// its folder below service/providers/ and one row here, and no view can miss it.
//
// A row is SERVED(word, dialect, failure prefix, capability entries) or
// UNSERVED(word, capability entries):
// - word: the text a profile names, in the order validation lists the known words;
// - dialect: the driver folder's dialect type (below service::providers); the registry builds
//   its provider with task::make_dialect_provider. An UNSERVED word passes validation, and
//   its profiles are logged as not wired and left out;
// - failure prefix: put before the ProviderError's text when building the provider fails;
// - capability entries: what the capability list shows for each eligible model of a profile.
// Only the registry expands the dialect column, so this file needs none of the drivers.
#define ORVANE_PROVIDER_DRIVERS(SERVED, UNSERVED)                                 \
  SERVED("openrouter_chat", openai_chat_compatible::ChatDialect,                  \
         "failed to build openai-chat-compatible provider: ", describe_and_score) \
  SERVED("volcengine_ark_responses", volcengine_ark::ArkDialect,                  \
         "failed to build volcengine ark provider: ", describe_and_score)         \
  UNSERVED("volcengine_ark_chat", none)                                           \
  UNSERVED("openai_responses", none)                                              \
  SERVED("openai_codex_oauth", openai_codex_oauth::CodexDialect,                  \
         "failed to build openai-codex-oauth provider: ", describe_and_score)     \
  SERVED("openai_chat_compatible", openai_chat_compatible::ChatDialect,           \
         "failed to build openai-chat-compatible provider: ", describe_and_score) \
  SERVED("anthropic_messages", anthropic_messages::AnthropicDialect,              \
         "failed to build anthropic messages provider: ", describe_and_score)     \
  UNSERVED("gemini_generate_content", none)                                       \
  UNSERVED("generic_json_http", none)

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace orvane::cortex::service::provider_config {

// What the capability list shows for each eligible model of a profile of the driver.
enum class CapabilityEntries {
  none,                // nothing: the profile contributes no entry
  describe_and_score,  // a describe entry, then a score entry
};

// A row of the table as validation and the capability list read it.
struct DriverWord {
  std::string_view word;
  bool served;  // the registry builds a provider for it
  CapabilityEntries capability_entries;
};

#define ORVANE_DRIVER_WORD_SERVED(word, dialect, prefix, entries) \
  DriverWord{word, true, CapabilityEntries::entries},
#define ORVANE_DRIVER_WORD_UNSERVED(word, entries) \
  DriverWord{word, false, CapabilityEntries::entries},
inline constexpr std::array kDriverWords = {
    ORVANE_PROVIDER_DRIVERS(ORVANE_DRIVER_WORD_SERVED, ORVANE_DRIVER_WORD_UNSERVED)};
#undef ORVANE_DRIVER_WORD_SERVED
#undef ORVANE_DRIVER_WORD_UNSERVED

// The row of `word` among `rows`, or none for a word no row names.
constexpr std::optional<DriverWord> find_driver(std::string_view word,
                                                std::span<const DriverWord> rows = kDriverWords) {
  const auto found = std::find_if(rows.begin(), rows.end(),
                                  [&](const DriverWord& row) { return row.word == word; });
  if (found == rows.end()) return std::nullopt;
  return *found;
}

}  // namespace orvane::cortex::service::provider_config
