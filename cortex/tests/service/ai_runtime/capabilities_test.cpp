/*
 * Checks the capability list made from an engine, provider profiles and ready-made extra entries.
 * build_capabilities puts one local entry first, then the entries of the profiles, then the
 * extras; provider_capabilities gives the middle part alone. An eligible model yields two
 * neighbouring entries, image_understanding.describe and then image_rating.score, so the tests can
 * find them by position. The builders accept the plain structs below because these have the
 * members they read.
 */
#include "service/ai_runtime/capabilities.h"
#include "service/image_analysis/mock_provider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cortex::service::ai_runtime {
namespace {

using orvane::ai::AiCapability;

// Shaped like the loaded provider profiles: the fields the capability list reads.
struct TestModel {
  // The tests fill this struct by position, so the member order matters: {"live-only", false,
  // false, true, 1234} sets live_confirmed and the model's own limit.
  std::string slug;
  bool supports_vision = false;
  bool supports_structured_output = false;
  // Enough by itself to make a model eligible, even with both support flags false.
  bool live_confirmed = false;
  // When set, it replaces the profile's limit; when empty, the profile's limit applies.
  std::optional<std::uint64_t> max_image_bytes;
};
// The nested structs exist so that auth.type and limits.max_image_bytes are reached by the same
// paths as in a loaded profile.
struct TestProfile {
  std::string provider_id;
  std::string driver = "openai_chat_compatible";
  struct {
    std::string type = "bearer";
  } auth;
  struct {
    std::uint64_t max_image_bytes = 5'000'000;
  } limits;
  std::vector<TestModel> models;
};

// The defaults describe a bearer-authenticated provider with a limit of 5,000,000 bytes, so a test
// spells out only what differs.
TestProfile profile(std::string id, std::vector<TestModel> models,
                    std::string driver = "openai_chat_compatible", std::string auth = "bearer",
                    std::uint64_t limit = 5'000'000) {
  TestProfile p;
  p.provider_id = std::move(id);
  p.driver = std::move(driver);
  p.auth.type = std::move(auth);
  p.limits.max_image_bytes = limit;
  p.models = std::move(models);
  return p;
}

// Stands in for the embedding engine; its model id is what the local entry reports.
struct TestEngine {
  struct Info {
    std::string model_id;
  };
  std::string id;
  Info model_info() const { return {id}; }
};

// Protobuf stores repeated enum values as ints; a vector of them can be compared, order included,
// and printed on failure.
std::vector<int> kinds(const google::protobuf::RepeatedField<int>& values) {
  return {values.begin(), values.end()};
}

// Checks an entry of a remote provider or of the mock, which share the same inputs and flags. The
// outputs depend on the task: a score for image_rating.score, a caption and tags for any other.
void expect_provider_entry(const AiCapability& c, const std::string& task,
                           const std::string& provider, const std::string& model, bool credential,
                           std::int64_t limit) {
  EXPECT_EQ(c.task_id(), task);
  EXPECT_EQ(c.provider_id(), provider);
  EXPECT_EQ(c.model_id(), model);
  EXPECT_EQ(kinds(c.input_kinds()),
            (std::vector<int>{orvane::ai::AI_INPUT_THUMBNAIL, orvane::ai::AI_INPUT_PREVIEW,
                              orvane::ai::AI_INPUT_IMAGE}));
  const std::vector<int> outputs =
      task == "image_rating.score"
          ? std::vector<int>{orvane::ai::AI_OUTPUT_SCORE}
          : std::vector<int>{orvane::ai::AI_OUTPUT_CAPTION, orvane::ai::AI_OUTPUT_TAGS};
  EXPECT_EQ(kinds(c.output_kinds()), outputs);
  EXPECT_FALSE(c.supports_batch());
  EXPECT_TRUE(c.supports_cancel());
  EXPECT_EQ(c.requires_credential(), credential);
  EXPECT_EQ(c.max_payload_bytes(), limit);
}

TEST(Capabilities, WithoutProfilesTheListIsTheLocalEntryThenTheMock) {
  const image_analysis::MockImageAnalysisProvider mock;
  const AiCapability extra[] = {mock.capability()};
  const auto list =
      build_capabilities(TestEngine{""}, 16'777'216, std::vector<TestProfile>{}, extra);
  ASSERT_EQ(list.size(), 2u);

  const AiCapability& local = list[0];
  EXPECT_EQ(local.task_id(), "semantic.embed_*");
  EXPECT_EQ(local.provider_id(), "local");
  EXPECT_EQ(local.model_id(), "") << "the engine without a model has an empty id";
  EXPECT_EQ(kinds(local.input_kinds()),
            (std::vector<int>{orvane::ai::AI_INPUT_IMAGE, orvane::ai::AI_INPUT_THUMBNAIL}));
  EXPECT_EQ(kinds(local.output_kinds()), (std::vector<int>{orvane::ai::AI_OUTPUT_EMBEDDING}));
  EXPECT_TRUE(local.supports_batch());
  EXPECT_TRUE(local.supports_cancel());
  EXPECT_FALSE(local.requires_credential());
  // The message limit given to build_capabilities, 16 MiB here, comes back unchanged.
  EXPECT_EQ(local.max_payload_bytes(), 16'777'216);

  // The mock needs no credential and reports a payload limit of 0.
  expect_provider_entry(list[1], "image_understanding.describe", "mock", "orvane-mock", false, 0);
}

TEST(Capabilities, LocalEntryCarriesTheEngineModelAndTheMessageLimit) {
  const auto list =
      build_capabilities(TestEngine{"org/clip-model"}, 1024, std::vector<TestProfile>{}, {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].model_id(), "org/clip-model");
  EXPECT_EQ(list[0].max_payload_bytes(), 1024);
}

TEST(Capabilities, ProviderEntriesFollowEligibilityDriverAuthAndLimits) {
  std::vector<TestProfile> profiles;
  // Of these four models only vision-only is left out: it has neither structured output nor a live
  // confirmation. The limit of 1234 overrides the profile's 5,000,000.
  profiles.push_back(profile("router", {{"vision-structured", true, true, false, std::nullopt},
                                        {"vision-only", true, false, false, std::nullopt},
                                        {"live-only", false, false, true, 1234},
                                        {"vision-structured", true, true, false, std::nullopt}}));
  // With auth type none the entries need no credential, and the limit of 42 comes from the
  // profile.
  profiles.push_back(profile("local-llm", {{"m", true, true, false, std::nullopt}},
                             "openai_chat_compatible", "none", 42));
  profiles.push_back(profile("keyed", {{"k", false, false, true, std::nullopt}},
                             "anthropic_messages", "api_key_header"));
  // Each of these models has all its flags set, so it is the driver alone that keeps them out of
  // the list.
  for (const char* driver : {"generic_json_http", "gemini_generate_content", "openai_responses",
                             "volcengine_ark_chat"}) {
    profiles.push_back(profile(driver, {{"x", true, true, true, std::nullopt}}, driver));
  }

  const auto list = provider_capabilities(profiles);
  // Three router models, one of local-llm and one of keyed make five, with two entries each.
  ASSERT_EQ(list.size(), 10u);
  struct Expected {
    const char* provider;
    const char* model;
    bool credential;
    std::int64_t limit;
  };
  const Expected pairs[] = {
      {"router", "vision-structured", true, 5'000'000},
      {"router", "live-only", true, 1234},
      {"router", "vision-structured", true, 5'000'000},  // a repeated slug lists twice
      {"local-llm", "m", false, 42},
      {"keyed", "k", true, 5'000'000},
  };
  // Pair i sits at positions 2i and 2i + 1, so local-llm, at index 3, is found at 6 and 7.
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    const auto& e = pairs[i];
    expect_provider_entry(list[2 * i], "image_understanding.describe", e.provider, e.model,
                          e.credential, e.limit);
    expect_provider_entry(list[2 * i + 1], "image_rating.score", e.provider, e.model, e.credential,
                          e.limit);
  }
}

TEST(Capabilities, ProfilesSitBetweenTheLocalEntryAndTheExtras) {
  const image_analysis::MockImageAnalysisProvider mock;
  const AiCapability extra[] = {mock.capability()};
  std::vector<TestProfile> profiles{profile("p", {{"m", true, true, false, std::nullopt}})};
  const auto list = build_capabilities(TestEngine{"e"}, 1, profiles, extra);
  // One local entry, two for the single model of p, and one extra.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].provider_id(), "local");
  EXPECT_EQ(list[1].provider_id(), "p");
  EXPECT_EQ(list[2].provider_id(), "p");
  EXPECT_EQ(list[3].provider_id(), "mock");
}

}  // namespace
}  // namespace orvane::cortex::service::ai_runtime
