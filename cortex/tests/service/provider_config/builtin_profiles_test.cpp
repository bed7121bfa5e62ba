// The eight built-in profiles: each passes the whole loading pipeline, holds the values its
// providers need, and lists its models in the capability list.

#include "service/provider_config/builtin_profiles.h"

#include "service/ai_runtime/capabilities.h"
#include "service/provider_config/loader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::cortex::service::provider_config {
namespace {

using Text = std::optional<std::string>;

// Holds the values that differ between profiles; those shared by all of them are checked directly
// in the test. An empty `Text` means that the profile must leave the field out, which is not the
// same as holding an empty string.
struct BuiltinRow {
  std::string id;
  std::string display_name;
  std::string driver;
  std::string base_url;
  std::string endpoint;
  Text models_endpoint;
  std::string auth_type;
  std::string slot;
  std::string mode;
  Text content_pointer;
  Text request_id_pointer;
  Text request_id_header;
  std::string default_model;
  std::vector<std::string> slugs;
};

// Row order is part of the check: rows are matched by position with the profile texts and with the
// loaded configs, and later checks use positions 0, 5, 6 and 7. A row put in anywhere but the end
// shifts those positions, and a new model also needs a line in the capability test.
const std::vector<BuiltinRow> kTable = {
    {"openrouter",
     "OpenRouter (legacy / optional Phase 5 smoke)",
     "openrouter_chat",
     "https://openrouter.ai/api/v1",
     "/chat/completions",
     {},
     "bearer",
     "openrouter_api_key",
     "response_format_json_schema",
     "/choices/0/message/content",
     "/id",
     {},
     "qwen/qwen3.7-plus",
     {"qwen/qwen3.7-plus"}},
    {"volcengine_ark",
     "Volcengine Ark / \xE7\x81\xAB\xE5\xB1\xB1\xE6\x96\xB9\xE8\x88\x9F",
     "volcengine_ark_responses",
     "https://ark.cn-beijing.volces.com/api/v3",
     "/responses",
     {},
     "bearer",
     "volcengine_ark_api_key",
     "responses_json_schema",
     {},
     "/id",
     {},
     "doubao-seed-2-0-lite-260428",
     {"doubao-seed-2-0-lite-260428"}},
    {"volcengine_ark_coding",
     "Volcengine Ark Coding Plan (Anthropic-compatible)",
     "anthropic_messages",
     "https://ark.cn-beijing.volces.com/api/coding",
     "/v1/messages",
     {},
     "bearer",
     "volcengine_ark_api_key",
     "tool",
     {},
     "/id",
     {},
     "doubao-seed-2.0-lite",
     {"doubao-seed-2.0-lite"}},
    {"opencode_go_anthropic",
     "Opencode Go (Anthropic-compatible)",
     "anthropic_messages",
     "https://opencode.ai/zen/go/v1",
     "/messages",
     {},
     "api_key_header",
     "opencode_api_key",
     "tool",
     {},
     {},
     "request-id",
     "qwen3.7-plus",
     {"qwen3.7-plus"}},
    {"opencode_go_openai",
     "Opencode Go (OpenAI-compatible)",
     "openai_chat_compatible",
     "https://opencode.ai/zen/go/v1",
     "/chat/completions",
     {},
     "bearer",
     "opencode_api_key",
     "response_format_json_schema",
     "/choices/0/message/content",
     "/id",
     {},
     "kimi-k2.7-code",
     {"kimi-k2.7-code", "kimi-k2.7"}},
    {"ccswitch_anthropic",
     "CC Switch Routing (Anthropic-compatible)",
     "anthropic_messages",
     "http://127.0.0.1:15721",
     "/v1/messages",
     "/v1/models",
     "none",
     "ccswitch_local_route",
     "tool",
     {},
     {},
     "request-id",
     "ccswitch-routed",
     {"ccswitch-routed"}},
    {"ccswitch_openai",
     "CC Switch Routing (OpenAI-compatible)",
     "openai_chat_compatible",
     "http://127.0.0.1:15721/v1",
     "/chat/completions",
     {},
     "none",
     "ccswitch_local_route",
     "response_format_json_schema",
     "/choices/0/message/content",
     "/id",
     {},
     "ccswitch-routed",
     {"ccswitch-routed"}},
    {"openai_codex_oauth",
     "OpenAI Codex OAuth",
     "openai_codex_oauth",
     "https://chatgpt.com/backend-api/codex",
     "/responses",
     "/models",
     "bearer",
     "openai_codex_oauth",
     "responses_json_schema",
     "/output_text",
     "/id",
     "x-request-id",
     "gpt-5.3-codex",
     {"gpt-5.3-codex"}},
};

TEST(BuiltinProfiles, EachPassesEveryCheckUnderItsOwnName) {
  const auto texts = builtin_profile_texts();
  // Stops the test on a count mismatch, because the loop indexes both lists with the same `i`.
  ASSERT_EQ(texts.size(), kTable.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].name, kTable[i].id);
    // Each text is loaded by itself, under a source label such as "builtin:openrouter", so one bad
    // profile does not hide the result of the others.
    const auto config = load_profile_text(texts[i].json, "builtin:" + std::string(texts[i].name));
    EXPECT_TRUE(config) << config.error().display();
  }
}

TEST(BuiltinProfiles, HoldTheValuesTheirProvidersUse) {
  // With no user directory given, the result must be the built-in profiles alone, which is why the
  // count below is an exact match.
  const auto loaded = load_provider_configs(std::nullopt);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->configs.size(), kTable.size());
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const auto& c = loaded->configs[i];
    const auto& e = kTable[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(c.provider_id, e.id);
    EXPECT_EQ(c.schema_version, 1u);
    EXPECT_EQ(c.display_name, e.display_name);
    EXPECT_EQ(c.driver, e.driver);
    EXPECT_EQ(c.base_url, e.base_url);
    EXPECT_EQ(c.endpoint, e.endpoint);
    EXPECT_EQ(c.models_endpoint, e.models_endpoint);
    EXPECT_EQ(c.auth.type, e.auth_type);
    EXPECT_EQ(c.auth.credential_slot, e.slot);
    EXPECT_EQ(c.structured_output.mode, e.mode);
    EXPECT_TRUE(c.structured_output.strict);
    // Comparing with a bool checks both directions: the flag must be set for openrouter and unset
    // for the other profiles.
    EXPECT_EQ(c.structured_output.provider_require_parameters, e.id == "openrouter");
    // The rows with the anthropic_messages driver expect no pointer here, and neither does
    // volcengine_ark; the chat-style rows point into the first choice.
    EXPECT_EQ(c.response.content_json_pointer, e.content_pointer);
    EXPECT_EQ(c.response.usage_json_pointer, Text("/usage"));
    // The request id may come from the body, from a header or from both. The "request-id" rows
    // have no body pointer, while openai_codex_oauth names one of each.
    EXPECT_EQ(c.response.provider_request_id_json_pointer, e.request_id_pointer);
    EXPECT_EQ(c.response.provider_request_id_header, e.request_id_header);
    EXPECT_EQ(c.defaults.model, e.default_model);
    EXPECT_FALSE(c.defaults.stream);
    // Exact comparison of a floating-point value works because the literal and the parsed number
    // are both the double nearest to 0.2.
    EXPECT_EQ(c.defaults.temperature, 0.2);
    EXPECT_EQ(c.limits.timeout_ms, 60000u);
    // 4194304 is 4 x 1024 x 1024 bytes, or 4 MiB. The same figure is expected on each model below
    // and again as the payload limit in the capability list.
    EXPECT_EQ(c.limits.max_image_bytes, 4194304u);
    EXPECT_EQ(c.limits.max_output_tokens, 1200u);
    // Collected first and compared as a whole, so a missing, extra or reordered model fails:
    // opencode_go_openai must list kimi-k2.7-code before kimi-k2.7.
    std::vector<std::string> slugs;
    for (const auto& model : c.models) {
      slugs.push_back(model.slug);
      EXPECT_TRUE(model.supports_vision && model.supports_structured_output);
      EXPECT_EQ(model.max_image_bytes, std::optional<std::uint64_t>(4194304));
      EXPECT_EQ(model.recommended_rendition, Text("preview"));
      EXPECT_EQ(model.data_collection, e.id == "openrouter" ? Text("deny") : Text());
    }
    EXPECT_EQ(slugs, e.slugs);
    // Here the comparison runs the other way round: the headers must be empty exactly when the
    // profile is not openrouter.
    EXPECT_EQ(c.attribution_headers.empty(), e.id != "openrouter");
  }
  const auto& openrouter = loaded->configs[0];
  EXPECT_EQ(openrouter.attribution_headers.at("X-OpenRouter-Title"), "Orvane Studio");
  EXPECT_TRUE(openrouter.attribution_headers.contains("HTTP-Referer"));
  // Position 7 is openai_codex_oauth, whose model list needs pointers for the id and the display
  // name as well as for the list itself.
  const auto& codex = loaded->configs[7].models_response;
  EXPECT_EQ(codex.data_json_pointer, Text("/models"));
  EXPECT_EQ(codex.id_json_pointer, Text("/slug"));
  EXPECT_EQ(codex.display_name_json_pointer, Text("/display_name"));
  // Positions 5 and 6 are the two ccswitch profiles. They set only the pointer to the list, and
  // the joined condition below fails if either of the other two pointers is present.
  for (const auto index : {5, 6}) {
    const auto& list = loaded->configs[static_cast<std::size_t>(index)].models_response;
    EXPECT_EQ(list.data_json_pointer, Text("/models"));
    EXPECT_FALSE(list.id_json_pointer || list.display_name_json_pointer);
  }
}

// Flattens each capability entry into one line of text and compares the lines with a list built
// from the expected models, so a failure shows the entries in readable form.
TEST(BuiltinProfiles, EveryModelListsADescribeAndAScoreEntry) {
  const auto loaded = load_provider_configs(std::nullopt);
  ASSERT_TRUE(loaded);
  const auto entries = ai_runtime::provider_capabilities(*loaded);
  std::vector<std::string> seen;
  for (const auto& entry : entries) {
    // The first line, for example, reads "image_understanding.describe openrouter
    // qwen/qwen3.7-plus credential 4194304".
    seen.push_back(entry.task_id() + " " + entry.provider_id() + " " + entry.model_id() + " " +
                   (entry.requires_credential() ? "credential" : "open") + " " +
                   std::to_string(entry.max_payload_bytes()));
  }
  // One pair stands for a model, not for a provider, so opencode_go_openai appears twice. The nine
  // pairs follow the order of the profiles and, within a profile, the order of its models.
  const std::vector<std::pair<std::string, std::string>> models = {
      {"openrouter", "qwen/qwen3.7-plus"},
      {"volcengine_ark", "doubao-seed-2-0-lite-260428"},
      {"volcengine_ark_coding", "doubao-seed-2.0-lite"},
      {"opencode_go_anthropic", "qwen3.7-plus"},
      {"opencode_go_openai", "kimi-k2.7-code"},
      {"opencode_go_openai", "kimi-k2.7"},
      {"ccswitch_anthropic", "ccswitch-routed"},
      {"ccswitch_openai", "ccswitch-routed"},
      {"openai_codex_oauth", "gpt-5.3-codex"}};
  std::vector<std::string> expected;
  for (const auto& [provider, model] : models) {
    // The ccswitch profiles have auth type "none" in the table above, so their models must be
    // listed as needing no credential; all other profiles need one.
    const std::string access = provider.starts_with("ccswitch") ? "open" : "credential";
    // Both tasks of a model come together, describe before score, which makes 9 x 2 = 18 lines.
    // The final comparison is ordered, so grouping the entries by task instead would fail.
    for (const char* task : {"image_understanding.describe", "image_rating.score"}) {
      expected.push_back(std::string(task) + " " + provider + " " + model + " " + access +
                         " 4194304");
    }
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace orvane::cortex::service::provider_config
