// The contract texts the service hands to models: their exact bytes.

#include "service/image_analysis/output_contract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace orvane::cortex::service::image_analysis {
namespace {

// One row of the length table: a choice of schema parts and the exact size of the text they must
// give. `name` ends up in the test's name, where GoogleTest accepts only letters, digits and
// underscores and refuses duplicates, so a new row needs a fresh name of that form.
struct LengthCase {
  const char* name;
  SchemaOptions options;
  std::size_t bytes;
};

class ContractLength : public ::testing::TestWithParam<LengthCase> {};

// Compares size only, so one changed space or line break in any listed combination shows up,
// though not where it is.
TEST_P(ContractLength, MatchesTheContractsByteCount) {
  EXPECT_EQ(image_analysis_schema(GetParam().options).size(), GetParam().bytes);
}

// `none` and `reason_without_rating` are both 193 bytes because a reason without a rating adds
// nothing. With a rating the reason adds 596 - 368 = 228 bytes, or 1134 - 876 = 258 in a batch:
// its five lines sit six spaces deeper there, and 5 * 6 = 30. A wording change in one part
// therefore moves the number in every row that includes it.
INSTANTIATE_TEST_SUITE_P(
    Options, ContractLength,
    ::testing::Values(
        LengthCase{"understanding", {.understanding = true}, 342},
        LengthCase{"rating", {.rating = true}, 368},
        LengthCase{"rating_reason", {.rating = true, .rating_reason = true}, 596},
        LengthCase{"understanding_rating", {.understanding = true, .rating = true}, 519},
        LengthCase{"understanding_rating_reason", {.understanding = true, .rating = true, .rating_reason = true}, 747},
        LengthCase{"none", {}, 193},
        LengthCase{"reason_without_rating", {.rating_reason = true}, 193},
        LengthCase{"batch_understanding", {.understanding = true, .batch = true}, 837},
        LengthCase{"batch_rating", {.rating = true, .batch = true}, 876},
        LengthCase{"batch_rating_reason", {.rating = true, .rating_reason = true, .batch = true}, 1134},
        LengthCase{"batch_understanding_rating", {.understanding = true, .rating = true, .batch = true}, 1057},
        LengthCase{"batch_all", {.understanding = true, .rating = true, .rating_reason = true, .batch = true}, 1315},
        LengthCase{"batch_alone", {.batch = true}, 656}),
    [](const auto& info) { return std::string(info.param.name); });

// The raw string opens with the brace and closes right after the last one, so no line break slips
// in at either end. Keys stand in alphabetical order with two-space indentation, and both are part
// of the comparison.
TEST(Contract, RatingWithReasonIsWrittenExactly) {
  const char* expected = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "additionalProperties": false,
  "properties": {
    "rating": {
      "description": "The app star rating, from 1 (poor) to 5 (excellent).",
      "maximum": 5,
      "minimum": 1,
      "type": "integer"
    },
    "rating_reason": {
      "description": "A concise image-grounded rationale for the rating. Do not restate a numeric score, star count, grade, or a different rating here.",
      "type": "string"
    }
  },
  "required": [
    "rating",
    "rating_reason"
  ],
  "title": "OrvaneImageRating",
  "type": "object"
})";
  EXPECT_EQ(image_analysis_schema({.rating = true, .rating_reason = true}), expected);
}

TEST(Contract, NoPartGivesAnEmptyUnderstandingContract) {
  const auto contract = nlohmann::json::parse(image_analysis_schema({}));
  EXPECT_EQ(contract["title"], "OrvaneImageUnderstanding");
  EXPECT_EQ(contract["properties"], nlohmann::json::object());
  EXPECT_EQ(contract["required"], nlohmann::json::array());
  // Parsing hides layout, so the raw text is searched too: an empty object and an empty list must
  // each stay on one line.
  EXPECT_NE(image_analysis_schema({}).find("\"properties\": {},"), std::string::npos);
  EXPECT_NE(image_analysis_schema({}).find("\"required\": [],"), std::string::npos);
}

TEST(Contract, TitlesFollowTheIncludedParts) {
  // Reads the outermost title only. In a batch that title wins over the one the parts would give,
  // as the last case shows.
  const auto title = [](SchemaOptions options) { return nlohmann::json::parse(image_analysis_schema(options))["title"]; };
  EXPECT_EQ(title({.understanding = true}), "OrvaneImageUnderstanding");
  EXPECT_EQ(title({.rating = true}), "OrvaneImageRating");
  EXPECT_EQ(title({.understanding = true, .rating = true}), "OrvaneImageAnalysisFlat");
  EXPECT_EQ(title({.rating = true, .batch = true}), "OrvaneImageAnalysisBatch");
}

// A batch wraps the contract in an object that requires only `results`, a list of at least one
// item, and each item carries a full schema of its own.
TEST(Contract, BatchItemsKeepTheirOwnDialectAndTitleAndRequireTheIndexFirst) {
  const auto contract = nlohmann::json::parse(
      image_analysis_schema({.understanding = true, .rating = true, .rating_reason = true, .batch = true}));
  EXPECT_EQ(contract["required"], nlohmann::json::array({"results"}));
  const auto& results = contract["properties"]["results"];
  EXPECT_EQ(results["type"], "array");
  EXPECT_EQ(results["minItems"], 1);
  const auto& item = results["items"];
  EXPECT_EQ(item["$schema"], contract["$schema"]);
  EXPECT_EQ(item["title"], "OrvaneImageAnalysisBatch");
  EXPECT_EQ(item["additionalProperties"], false);
  // JSON arrays compare in order, so this pins `index` ahead of the parts as well as its presence.
  EXPECT_EQ(item["required"], nlohmann::json::array({"index", "description", "rating", "rating_reason"}));
  EXPECT_EQ(item["properties"]["index"], (nlohmann::json{{"type", "integer"}, {"minimum", 0}}));

  // Without any part an item still requires its index, whereas the plain contract's list is empty.
  const auto index_only = nlohmann::json::parse(image_analysis_schema({.batch = true}));
  EXPECT_EQ(index_only["properties"]["results"]["items"]["required"], nlohmann::json::array({"index"}));
}

TEST(Contract, EndsWithoutALineBreak) {
  const std::string contract = image_analysis_schema({.understanding = true});
  // `back()` on an empty string is undefined, so the test has to stop here if nothing was written.
  ASSERT_FALSE(contract.empty());
  EXPECT_EQ(contract.back(), '}');
}

}  // namespace
}  // namespace orvane::cortex::service::image_analysis
