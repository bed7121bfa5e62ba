// Finding the JSON answer in model text, and the strict form of the output contracts.

#include "service/providers/task/model_output.h"

#include "service/image_analysis/output_contract.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::providers::task {
namespace {

using http_util::Json;

// json is the compact dump of the value expected from text, so "[1, 2]" is listed as "[1,2]".
struct Found {
  const char* name;
  std::string text;
  const char* json;
};

TEST(ParseModelJson, FindsTheAnswerBareFencedOrEmbedded) {
  // Among embedded values the earliest that parses wins, so the array beats the later object and
  // {not json here} is passed over. Braces inside strings do not count: stopping at the first
  // closing brace would cut {"a": "}{", "b": [1]} down to {"a": "}. A first fence without JSON
  // does not end the search, as {"a":7} is still found after it.
  const Found cases[] = {
      {"bare with line feed", "{\"a\": 1}\n", R"({"a":1})"},
      {"fenced between sentences", "Here it is.\n```json\n{\"a\": 2}\n```\nHope that helps.",
       R"({"a":2})"},
      {"fence without line feed", "```{\"a\": 3}```", R"({"a":3})"},
      {"unparsable braces first", "Note {not json here} then {\"a\": 4} end", R"({"a":4})"},
      {"closing brace inside a string", "x {\"a\": \"}{\", \"b\": [1]} y", R"({"a":"}{","b":[1]})"},
      {"array before object", "[1, 2] and {\"a\": 5}", "[1,2]"},
      {"escaped quote inside a string", R"(ok {"a": "say \"}\" now"} )",
       R"({"a":"say \"}\" now"})"},
      {"fenced block with prose around the value", "```\nsure: {\"a\": 6} done\n```", R"({"a":6})"},
      {"only the first fence is read", "```\nnone\n```\n```\n{\"a\": 7}\n```", R"({"a":7})"},
      {"scalar answer", " 42 ", "42"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_model_json(c.text);
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.value().dump(), c.json) << c.name;
  }
}

TEST(ParseModelJson, NothingFoundIsInvalidResponseWithAnExcerpt) {
  // Runs of white space, line feeds included, show as one space, and long text is cut: 230 letters
  // become 220 and "...". Inside the unclosed object [1, 2] is complete, yet it must not pass for
  // the answer.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"{ never closed [1, 2]", "{ never closed [1, 2]"},
      {"just   words\nhere", "just words here"},
      {std::string(230, 'w'), std::string(220, 'w') + "..."},
  };
  for (const auto& [text, shown] : cases) {
    auto parsed = parse_model_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().kind(), image_analysis::ProviderError::Kind::InvalidResponse);
    EXPECT_EQ(parsed.error().message(),
              "provider response content was not valid JSON; content excerpt: " + shown);
  }
}

TEST(ParseModelJson, DeepNestingIsRefusedWithoutRecursingThroughIt) {
  // The brackets balance, so this is well-formed JSON and only its depth can be the reason for the
  // refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parse_model_json(deep).ok());
}

TEST(StrictJsonSchema, KeepsStrictKeywordsAndRequiresEveryProperty) {
  auto schema = strict_json_schema(R"({"title": "T", "type": "object", "minProperties": 1,
      "properties": {"title": {"type": "string", "minLength": 1}, "b": {"type": "integer", "maximum": 3}},
      "required": ["b"], "additionalProperties": false})");
  ASSERT_TRUE(schema.ok());
  // title is dropped as a keyword but kept as the name of a property, and it joins b in required
  // although the input left it optional.
  EXPECT_EQ(schema.value(), Json::parse(R"({"type": "object", "additionalProperties": false,
      "properties": {"title": {"type": "string"}, "b": {"type": "integer"}}, "required": ["b", "title"]})"));

  // An array under properties names no members, so required stays as given, while $id is still
  // removed.
  auto no_object = strict_json_schema(R"({"properties": [1], "required": ["x"], "$id": "y"})");
  ASSERT_TRUE(no_object.ok());
  EXPECT_EQ(no_object.value(), Json::parse(R"({"properties": [1], "required": ["x"]})"));

  // The clean-up reaches into items and the members of anyOf, while the object given as oneOf
  // keeps even its title.
  auto nested = strict_json_schema(R"({"items": {"title": "i", "type": "string"},
      "anyOf": [{"format": "x", "type": "string"}], "oneOf": {"title": "kept as is"}})");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested.value(),
            Json::parse(R"({"items": {"type": "string"}, "anyOf": [{"type": "string"}],
      "oneOf": {"title": "kept as is"}})"));

  // A schema comes from the code and not from a model, so the error is Upstream rather than the
  // InvalidResponse that bad model text gets.
  auto broken = strict_json_schema("{");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(broken.error().message(), "code-owned image-analysis schema is not valid JSON");
}

TEST(StrictJsonSchema, BatchContractItemsRequireEveryMemberInByteOrder) {
  image_analysis::SchemaOptions options{true, true, true, true};
  auto schema = strict_json_schema(image_analysis::image_analysis_schema(options));
  ASSERT_TRUE(schema.ok());
  const Json& items = schema.value()["properties"]["results"]["items"];
  EXPECT_EQ(items["required"],
            Json::parse(R"(["description", "index", "rating", "rating_reason"])"));
  EXPECT_EQ(items["additionalProperties"], false);
  EXPECT_FALSE(items.contains("$schema"));
  EXPECT_FALSE(items.contains("title"));
  // Bounds on values and counts must be gone at depth too, just as minLength and maximum were in
  // the small schema above.
  EXPECT_FALSE(items["properties"]["rating"].contains("minimum"));
  EXPECT_FALSE(schema.value()["properties"]["results"].contains("minItems"));
}

}  // namespace
}  // namespace orvane::cortex::service::providers::task
