// The chat-compatible request side without the network: model choice, the fail-closed gates,
// the bearer token, the routing object, the exact request body and the repair message.

#include "service/providers/openai_chat_compatible/request.h"

#include "tests/service/providers/openai_chat_compatible/chat_fixture.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::openai_chat_compatible {
namespace {

using namespace test;
using task::DiscoveredModels;
using task::ResolvedModel;

TEST(ResolveModel, BlankIsTheDefaultAnyOtherIdMustMatchExactly) {
  auto profile = chat_profile("http://127.0.0.1:1");
  // Adds a model that the profile's own catalogue lacks, so the cases below can tell the two
  // sources apart.
  DiscoveredModels discovered;
  discovered.merge(profile, test_support::listing({"found-later"}));

  // Whitespace alone counts as blank and selects the profile's default, which comes back with its
  // catalogue entry attached.
  auto blank = task::resolve_model(profile, discovered, "   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank.value().slug, "vision-1");
  ASSERT_TRUE(blank.value().entry);
  EXPECT_TRUE(blank.value().entry->supports_structured_output);

  // A model known only through discovery can be chosen by name, and it also gets an entry.
  auto listed = task::resolve_model(profile, discovered, "found-later");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value().entry->slug, "found-later");

  // Trimming only decides whether an id is blank. An id with other characters is compared as it
  // stands, so a leading space or a different case makes it unknown.
  for (const char* unknown : {" vision-1", "VISION-1", "other"}) {
    auto missing = task::resolve_model(profile, discovered, unknown);
    ASSERT_FALSE(missing.ok()) << unknown;
    EXPECT_EQ(missing.error().kind(), image_analysis::ProviderError::Kind::UnknownModel);
  }

  // A default that the catalogue does not hold runs without an entry, even when discovered.
  profile.defaults.model = "found-later";
  auto uncatalogued = task::resolve_model(profile, discovered, "");
  ASSERT_TRUE(uncatalogued.ok());
  EXPECT_EQ(uncatalogued.value().slug, "found-later");
  EXPECT_FALSE(uncatalogued.value().entry);
}

// The gate returns an error to stop the request, or an empty optional to let it go on.
TEST(RequireStructuredOutput, FailsClosedForModeNoneAndForModelsWithout) {
  const auto without = std::optional<ModelConfig>(model_entry("m", false));
  const auto with = std::optional<ModelConfig>(model_entry("m", true));
  const std::string no_mode = "provider config does not request structured output; failing closed";
  const std::string no_model = "selected model does not support structured output; failing closed";
  // Mode none is refused even for a capable model, and an incapable model is refused even when a
  // mode is set, so both conditions have to hold.
  EXPECT_EQ(task::require_structured_output("none", with)->message(), no_mode);
  EXPECT_EQ(task::require_structured_output("tool", without)->message(), no_model);
  EXPECT_FALSE(task::require_structured_output("None", with));
  // With no entry there is no capability flag to check, so the request passes. This lets through
  // the uncatalogued default that resolve_model returns without an entry.
  EXPECT_FALSE(task::require_structured_output("response_format_json_schema", std::nullopt));
}

TEST(AuthHeaders, BearerNeedsTheCredentialNoneIgnoresItOthersAreRefused) {
  auto bearer = auth_headers("bearer", kSecret);
  ASSERT_TRUE(bearer.ok());
  // The result holds the bare credential, without a scheme prefix.
  EXPECT_EQ(bearer.value(), kSecret);
  EXPECT_EQ(auth_headers("bearer", std::nullopt).error().message(),
            "bearer provider called without a credential");
  auto none = auth_headers("none", kSecret);
  ASSERT_TRUE(none.ok());
  // Success with an empty optional means that no credential is to be sent, even though one was
  // supplied. Callers must keep this apart from an error.
  EXPECT_FALSE(none.value());
  EXPECT_EQ(auth_headers("api_key_header", kSecret).error().message(),
            "unsupported auth type api_key_header");
  // Auth types are matched by exact case, so this spelling is refused like any unsupported type.
  EXPECT_EQ(auth_headers("Bearer", kSecret).error().kind(),
            image_analysis::ProviderError::Kind::Upstream);
}

TEST(OpenrouterExtras, RequireParametersAndDenyOnlyWhenAsked) {
  auto entry = model_entry("m");
  // An empty object means there is nothing to ask of the router. Setting data collection to allow
  // gives the same result as leaving it unset; only deny is written out.
  EXPECT_EQ(openrouter_extras(false, entry), Json::object());
  entry.data_collection = "allow";
  EXPECT_EQ(openrouter_extras(false, entry), Json::object());
  entry.data_collection = "deny";
  EXPECT_EQ(openrouter_extras(false, entry), (Json{{"data_collection", "deny"}}));
  // The parameter requirement does not depend on the model entry, so it also works for a model
  // that has none.
  EXPECT_EQ(openrouter_extras(true, std::nullopt), (Json{{"require_parameters", true}}));
}

// Compares the serialized text and not the parsed object, so a change in key order, spacing or
// number format fails the test as well as a change in content.
TEST(ChatRequestBody, IsWrittenCompactlyInKeyOrder) {
  auto profile = chat_profile("http://127.0.0.1:1");
  const ResolvedModel model{"vision-1", model_entry("vision-1")};
  const ChatPrompt prompt{"System text", "User text"};
  const image_analysis::SchemaOptions contract{.understanding = true};
  const Json body =
      chat_request_body(profile, model, kImageUrl, Json{{"type", "object"}},
                        image_analysis::kUnderstandingContractName, prompt, std::nullopt, contract);
  // The contract name appears both in the tool and in tool_choice, and the two must agree because
  // the choice forces a call to that tool by name. The schema is passed through unchanged as its
  // parameters. There is no provider key, since this profile and model ask for no routing.
  EXPECT_EQ(
      http_util::compact_json(body),
      R"({"messages":[{"content":"System text","role":"system"},{"content":[{"text":"User text","type":"text"},)"
      R"({"image_url":{"url":"data:image/gif;base64,R0lGODlh"},"type":"image_url"}],"role":"user"}],)"
      R"("model":"vision-1","parallel_tool_calls":false,"stream":false,"temperature":0.2,)"
      R"("tool_choice":{"function":{"name":"orvane_image_understanding"},"type":"function"},)"
      R"("tools":[{"function":{"description":"Return the Orvane image-analysis result using this exact JSON )"
      R"(schema.","name":"orvane_image_understanding","parameters":{"type":"object"},"strict":true},)"
      R"("type":"function"}]})");

  // Turns on both routing options together to show that they are merged into one provider object,
  // and turns off strict to show that the flag follows the profile.
  profile.structured_output.provider_require_parameters = true;
  profile.structured_output.strict = false;
  // Works on a copy, leaving the model used for the exact body above unchanged.
  auto denied = model;
  denied.entry->data_collection = "deny";
  const Json routed = chat_request_body(profile, denied, kImageUrl, Json::object(), "n", prompt,
                                        std::nullopt, contract);
  EXPECT_EQ(routed["provider"], (Json{{"data_collection", "deny"}, {"require_parameters", true}}));
  EXPECT_EQ(routed["tools"][0]["function"]["strict"], false);
}

TEST(RepairText, NamesTheContractAndShowsOnlyWhatItAllows) {
  // The earlier answer is invalid because 9 is outside the rating range. The full-text comparison
  // below contains no trace of it, so the repair message describes the error without quoting that
  // answer.
  const task::SingleRepair repair{"{\"rating\": 9}",
                                  image_analysis::ProviderError::schema_validation()};
  // Ends with an opening backtick; the loop adds the contract name and the closing one.
  const std::string head =
      "The previous response did not match the required schema: provider response failed schema "
      "validation\n\n"
      "Using the same image and task context, respond again with a JSON object matching `";
  // The same closing text follows every contract, so the advice about the flat object is present
  // even when another contract is named.
  const std::string tail =
      "\n\nDo not include prose or markdown. Do not add extra fields. For "
      "`orvane_image_analysis_flat`, the object "
      "must be flat; do not nest fields under \"understanding\" or \"rating\".";
  struct Case {
    std::string_view name;
    image_analysis::SchemaOptions contract;
    std::string example;
  };
  // The example follows the option flags and not the contract name. The last two cases share a
  // name, yet the one without a rating shows only the description. The rating_reason line appears
  // only when its flag is set, as the two rating cases show.
  const Case cases[] = {
      {image_analysis::kUnderstandingContractName,
       {.understanding = true},
       "{\n  \"description\": \"non-empty string\"\n}"},
      {image_analysis::kRatingContractName, {.rating = true}, "{\n  \"rating\": 1\n}"},
      {image_analysis::kRatingContractName,
       {.rating = true, .rating_reason = true},
       "{\n  \"rating\": 1,\n  \"rating_reason\": \"string\"\n}"},
      {image_analysis::kAnalysisContractName,
       {.understanding = true, .rating = true, .rating_reason = true},
       "{\n  \"description\": \"non-empty string\",\n  \"rating\": 1,\n  \"rating_reason\": "
       "\"string\"\n}"},
      {image_analysis::kAnalysisContractName,
       {.understanding = true},
       "{\n  \"description\": \"non-empty string\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_text(repair, c.name, c.contract),
              head + std::string(c.name) + "` exactly:\n" + c.example + tail)
        << c.name;
  }
  // The text form of an Upstream rejection never carries its message.
  EXPECT_TRUE(repair_text({"x", image_analysis::ProviderError::upstream("sk-secret-in-message")},
                          "n", {.understanding = true})
                  .starts_with("The previous response did not match the required schema: provider "
                               "returned an error\n"));
}

}  // namespace
}  // namespace orvane::cortex::service::providers::openai_chat_compatible
