// The provider registry over the loaded profiles, the driver table as each of its readers sees
// it, and the immediate operations every profile-driven provider shares.

#include "service/providers/registry.h"

#include "service/ai_runtime/capabilities.h"
#include "service/provider_config/driver_table.h"
#include "service/provider_config/validation.h"
#include "service/providers/profile/profile_provider.h"
#include "tests/support/log_capture.h"

// Every driver folder the build found.
#include "driver_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvane::cortex::service::providers {
namespace {

using provider_config::LoadedProviderConfigs;
using provider_config::ProviderConfig;

// A driver whose task operations are never reached here.
class StubProvider final : public profile::ProfileProvider {
 public:
  using profile::ProfileProvider::ProfileProvider;
  // Both task operations are coroutines that end at once with a Transient error, so a test that
  // awaited one by mistake would get a failed result rather than a made-up answer.
  asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageUnderstanding>>
  describe_image(image_analysis::DescribeImageParams) override {
    co_return image_analysis::ProviderError::transient();
  }
  asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageRating>> score_image(
      image_analysis::ScoreImageParams) override {
    co_return image_analysis::ProviderError::transient();
  }
};

// Loads the profiles with no override given. ASSERT_TRUE cannot be used in a function that returns
// a value, so a failed load is recorded by EXPECT_TRUE and an empty set is returned. The tests
// index the result by position, so they depend on the order of the loaded profiles as well as on
// their content.
LoadedProviderConfigs builtins() {
  auto loaded = provider_config::load_provider_configs(std::nullopt);
  EXPECT_TRUE(loaded);
  return loaded ? std::move(*loaded) : LoadedProviderConfigs{};
}

// Rebuilds the whole warning the registry logs for a profile it leaves out. The tests compare it
// for equality, so a change to the wording or field order in the registry has to be made here too.
// The error part is either the "not wired" sentence or the slot's prefix followed by the error's
// public text.
std::string skip_line(const ProviderConfig& profile, const std::string& error) {
  return "skipping image-analysis provider; not registered provider=" + profile.provider_id +
         " driver=" + profile.driver + " error=" + error;
}

// Moves the profile it is handed into the new provider, which then owns it.
const DriverFactory kStub = [](ProviderConfig profile)
    -> base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError> {
  return image_analysis::ProviderHandle(std::make_shared<StubProvider>(std::move(profile)));
};
// Ignores the profile and fails every time. The detail given here does not reach the log: the
// tests below expect the slot's prefix followed by "provider returned an error".
const DriverFactory kNoTls = [](ProviderConfig)
    -> base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError> {
  return base::unexpected(
      image_analysis::ProviderError::upstream("the TLS-capable HTTP client could not be built"));
};

TEST(BuildProviderRegistry, ProfilesOfDriversNotInThisProgramAreLoggedAndLeftOut) {
  logging::LogCapture capture;
  auto loaded = builtins();
  // A copy of the first profile under its own id and driver word, so the set holds an
  // openai_responses profile whatever the loaded ones contain.
  auto responses = loaded.configs[0];
  responses.provider_id = "responses_api";
  responses.driver = "openai_responses";
  provider_config::upsert_provider_config(loaded, responses);

  const auto registry = build_provider_registry(
      loaded, driver_slots(openai_codex_oauth::builtin_codex_oauth_settings()));
  std::vector<std::string> expected;
  std::vector<std::string> wired_ids;
  // The expectation is worked out from the driver table instead of being listed, so it follows a
  // row whose served flag changes. The lookup is dereferenced unchecked, which requires the driver
  // of each loaded profile to be in the table.
  for (const auto& profile : loaded) {
    if (provider_config::find_driver(profile.driver)->served) {
      wired_ids.push_back(profile.provider_id);
      continue;
    }
    expected.push_back(
        skip_line(profile, "driver " + profile.driver + " is not wired in this build"));
  }
  std::vector<std::string> registered;
  for (const auto& [id, provider] : registry) registered.push_back(id);
  // Ids are sorted on both sides because the registry's iteration order is not part of what is
  // tested. The warnings are compared unsorted: they must come in profile order.
  std::ranges::sort(registered);
  std::ranges::sort(wired_ids);
  EXPECT_EQ(registered, wired_ids);
  EXPECT_EQ(capture.messages_for(kLogTarget), expected);
  for (const auto& event : capture.events_for(kLogTarget))
    EXPECT_EQ(event.level, spdlog::level::warn);
}

TEST(BuildProviderRegistry, EachProfileOfAWiredDriverGetsItsOwnProvider) {
  logging::LogCapture capture;
  const auto loaded = builtins();
  // One slot for each outcome: two drivers that build, one whose factory fails, and one with an
  // empty factory. An empty factory must read in the log just like a driver with no slot at all,
  // as openai_codex_oauth has none here.
  const std::vector<DriverSlot> slots = {
      {"openrouter_chat", "failed to build openai-chat-compatible provider: ", kStub},
      {"openai_chat_compatible", "failed to build openai-chat-compatible provider: ", kStub},
      {"anthropic_messages", "failed to build anthropic messages provider: ", kNoTls},
      {"volcengine_ark_responses", "failed to build volcengine ark provider: ", {}},
  };
  const auto registry = build_provider_registry(loaded, slots);

  std::vector<std::string> ids;
  for (const auto& [id, provider] : registry) {
    EXPECT_EQ(provider->provider_id(), id);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // Two stub slots yield three providers, so a factory is called once for each profile and not
  // once for each driver.
  EXPECT_EQ(ids, (std::vector<std::string>{"ccswitch_openai", "opencode_go_openai", "openrouter"}));
  // Each provider holds its own copy of its profile, driver word included.
  const auto& openrouter = dynamic_cast<const StubProvider&>(*registry.at("openrouter"));
  // The reference cast throws if the registry holds another type, which fails the test. Differing
  // addresses below show that the provider does not refer back into the loaded set.
  EXPECT_EQ(openrouter.profile().driver, "openrouter_chat");
  EXPECT_NE(&openrouter.profile(), &loaded.configs[0]);

  // Positions 1, 2, 3, 5 and 7 are skipped, which leaves 0, 4 and 6 for the three registered ids.
  // Adding or reordering a built-in profile shifts these indexes.
  const auto& c = loaded.configs;
  EXPECT_EQ(
      capture.messages_for(kLogTarget),
      (std::vector<std::string>{
          skip_line(c[1], "driver volcengine_ark_responses is not wired in this build"),
          skip_line(c[2],
                    "failed to build anthropic messages provider: provider returned an error"),
          skip_line(c[3],
                    "failed to build anthropic messages provider: provider returned an error"),
          skip_line(c[5],
                    "failed to build anthropic messages provider: provider returned an error"),
          skip_line(c[7], "driver openai_codex_oauth is not wired in this build")}));
}

TEST(BuildProviderRegistry, ABuildFailureOfTheChatDriverNamesItsPrefix) {
  logging::LogCapture capture;
  const auto loaded = builtins();
  const std::vector<DriverSlot> slots = {
      {"openrouter_chat", "failed to build openai-chat-compatible provider: ", kNoTls}};
  build_provider_registry(loaded, slots);
  // Looks for one line among several: with a single slot, profiles of the other drivers are logged
  // as not wired in the same run.
  EXPECT_TRUE(capture.contains(
      kLogTarget,
      skip_line(loaded.configs[0],
                "failed to build openai-chat-compatible provider: provider returned an error")));
}

// The namespace of every served row's dialect, which is the name of its driver folder.
std::vector<std::string_view> served_dialect_folders() {
  std::vector<std::string_view> folders;
// Expands to one push_back per served row. The dialect is turned into text and cut at its first
// "::", so a dialect written folder::Type yields "folder". The views point into string literals
// and stay valid after the function returns.
#define ORVANE_SERVED_FOLDER(word, dialect, prefix, entries) \
  folders.push_back(std::string_view(#dialect).substr(0, std::string_view(#dialect).find("::")));
// Unserved rows expand to nothing and so add no folder.
#define ORVANE_UNSERVED_FOLDER(word, entries)
  ORVANE_PROVIDER_DRIVERS(ORVANE_SERVED_FOLDER, ORVANE_UNSERVED_FOLDER)
#undef ORVANE_SERVED_FOLDER
#undef ORVANE_UNSERVED_FOLDER
  return folders;
}

// A driver folder is built and linked into the registry whatever the table says; without a
// served row its driver could never be reached.
TEST(DriverTable, EveryDriverFolderHasAServedRow) {
  const auto served = served_dialect_folders();
  for (const std::string_view folder : kDriverFolders) {
    // Keeps the last path component. For a folder without a slash, rfind gives npos, and npos + 1
    // wraps to 0, so the whole name is kept.
    const std::string_view name = folder.substr(folder.rfind('/') + 1);
    EXPECT_NE(std::find(served.begin(), served.end(), name), served.end())
        << "driver folder " << folder << " has no served row in driver_table.h";
  }
}

// Validation accepts every word of the table and refuses any other; the registry builds a
// provider for every served word and logs the others as not wired; the capability list shows
// describe and score for the eligible models of every word whose row says so, and that is
// every served word, so a provider the registry builds is always listed.
TEST(DriverTable, EveryRowShowsInValidationTheRegistryAndTheCapabilityList) {
  const auto slots = driver_slots(openai_codex_oauth::builtin_codex_oauth_settings());
  // Slots and table rows are paired by index below, so a size mismatch has to stop the test before
  // the loop.
  ASSERT_EQ(slots.size(), provider_config::kDriverWords.size());
  const ProviderConfig base = builtins().configs[0];
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& row = provider_config::kDriverWords[i];
    SCOPED_TRACE(std::string(row.word));
    EXPECT_EQ(slots[i].driver, row.word);
    EXPECT_EQ(static_cast<bool>(slots[i].make), row.served);
    EXPECT_EQ(row.capability_entries == provider_config::CapabilityEntries::describe_and_score,
              row.served);

    ProviderConfig profile = base;
    profile.provider_id = "row_" + std::string(row.word);
    profile.driver = std::string(row.word);
    provider_config::ModelConfig eligible;
    eligible.slug = "vision-model";
    eligible.display_name = "Vision model";
    eligible.supports_vision = true;
    eligible.supports_structured_output = true;
    profile.models = {eligible};
    // The validator returns the fault it found, so an empty result means the profile was accepted.
    // The message is only evaluated when the expectation fails, so the dereference is not reached
    // on an empty result.
    const auto refused = provider_config::validate_provider_config(profile, "table");
    EXPECT_FALSE(refused) << refused->display();

    // Made anew for each row, so the warnings compared below belong to this row alone.
    logging::LogCapture capture;
    LoadedProviderConfigs loaded;
    provider_config::upsert_provider_config(loaded, profile);
    const auto registry = build_provider_registry(loaded, slots);
    EXPECT_EQ(registry.contains(profile.provider_id), row.served);
    if (row.served) {
      EXPECT_EQ(registry.at(profile.provider_id)->provider_id(), profile.provider_id);
      EXPECT_TRUE(capture.messages_for(kLogTarget).empty());
    } else {
      EXPECT_EQ(capture.messages_for(kLogTarget),
                std::vector<std::string>{skip_line(
                    profile, "driver " + profile.driver + " is not wired in this build")});
    }

    const auto listed = ai_runtime::provider_capabilities(std::vector<ProviderConfig>{profile});
    // One eligible model gives two entries, describe and score, for a served row and none
    // otherwise.
    ASSERT_EQ(listed.size(), row.served ? 2u : 0u);
    for (const auto& entry : listed) {
      EXPECT_EQ(entry.provider_id(), profile.provider_id);
      EXPECT_EQ(entry.model_id(), "vision-model");
    }
  }

  // The capability list passes over an unknown word quietly, while validation reports it.
  ProviderConfig unknown = base;
  unknown.driver = "not_in_the_table";
  EXPECT_TRUE(provider_config::validate_provider_config(unknown, "table"));
  EXPECT_TRUE(ai_runtime::provider_capabilities(std::vector<ProviderConfig>{unknown}).empty());
}

TEST(ProfileProvider, ImmediateOperationsComeFromTheProfile) {
  for (const auto& profile : builtins()) {
    const StubProvider provider(profile);
    SCOPED_TRACE(profile.provider_id);
    EXPECT_EQ(provider.provider_id(), profile.provider_id);
    // Only the profiles whose id starts with "ccswitch" work without a credential.
    EXPECT_EQ(provider.requires_credential(), !profile.provider_id.starts_with("ccswitch"));
    // 4 * 1024 * 1024 = 4194304 bytes, the same for each built-in profile.
    EXPECT_EQ(provider.max_image_bytes(), 4194304u);
  }
}

TEST(ProfileProvider, CapabilityDescribesTheDefaultModel) {
  const auto loaded = builtins();
  // The index maps a provider id to its position in configs, which spares this test the fixed
  // positions used above.
  const StubProvider ark(loaded.configs[loaded.index.at("volcengine_ark")]);
  const auto capability = ark.capability();
  EXPECT_EQ(capability.task_id(), "image_understanding.describe");
  EXPECT_EQ(capability.provider_id(), "volcengine_ark");
  EXPECT_EQ(capability.model_id(), "doubao-seed-2-0-lite-260428");
  // The sizes are asserted first because the element reads below are valid only within them.
  ASSERT_EQ(capability.input_kinds_size(), 3);
  EXPECT_EQ(capability.input_kinds(0), orvane::ai::AI_INPUT_THUMBNAIL);
  EXPECT_EQ(capability.input_kinds(1), orvane::ai::AI_INPUT_PREVIEW);
  EXPECT_EQ(capability.input_kinds(2), orvane::ai::AI_INPUT_IMAGE);
  ASSERT_EQ(capability.output_kinds_size(), 2);
  EXPECT_EQ(capability.output_kinds(0), orvane::ai::AI_OUTPUT_CAPTION);
  EXPECT_EQ(capability.output_kinds(1), orvane::ai::AI_OUTPUT_TAGS);
  EXPECT_FALSE(capability.supports_batch());
  EXPECT_TRUE(capability.supports_cancel());
  EXPECT_TRUE(capability.requires_credential());
  EXPECT_EQ(capability.max_payload_bytes(), 4194304);
  // The counterpart case: the capability must carry the profile's answer on credentials, not a
  // constant true.
  const StubProvider local(loaded.configs[loaded.index.at("ccswitch_openai")]);
  EXPECT_FALSE(local.capability().requires_credential());
}

}  // namespace
}  // namespace orvane::cortex::service::providers
