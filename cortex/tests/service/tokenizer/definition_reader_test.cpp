// The streaming reader of definition documents: the tree it builds must equal what a
// general JSON parser reads, and the model's vocabulary and merges must land in the tables.

#include "service/tokenizer/definition_reader.h"
#include "service/tokenizer/errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::cortex::service::tokenizer {
namespace {

using Json = nlohmann::json;

class SameTreeAsJsonParser : public ::testing::TestWithParam<std::string> {};

// Compares whole trees, so a wrong number type, a lost key or a badly decoded escape in any part
// of the document fails the case.
TEST_P(SameTreeAsJsonParser, ForValidDocuments) {
  const Definition definition = read_definition(GetParam());
  EXPECT_EQ(definition.document, Json::parse(GetParam())) << GetParam();
}

// None of these documents has vocab or merges under model, since those go to the tables and would
// be absent from the tree. The limits case covers the largest uint64 and smallest int64 and the
// integers just beyond them, which the JSON parser reads as floating point. In the last case a
// repeated key must keep its later value.
INSTANTIATE_TEST_SUITE_P(
    Documents, SameTreeAsJsonParser,
    ::testing::Values(
        R"({})", " \r\n\t{ } \n",
        R"({"escapes": "\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u4e2d \ud83d\ude00 \u0000"})",
        "{\"utf8\": \"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80\"}",
        R"({"numbers": [0, -0, 7, -7, 1.5, -0.25, 1e3, 1E-3, -2.5e+2, 0.1, 123456789012345678]})",
        R"({"limits": [18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]})",
        R"({"literals": [true, false, null], "empty": [{}, [], ""]})",
        R"({"nested": {"a": {"b": [[1, [2, [3]]], {"c": null}]}}, "after": 1})",
        R"({"model": {"type": "BPE", "dropout": null, "unk_token": "<unk>"}, "repeated": 1, "repeated": 2})"));

TEST(DefinitionReader, StreamsVocabularyAndMergesIntoTables) {
  Definition ids =
      read_definition(R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "a": 5},
                                        "merges": ["a b", "#version"]}, "other": {"vocab": [1]}})");
  // Only vocab and merges directly under model leave the tree; the vocab under "other" stays where
  // it was.
  EXPECT_EQ(ids.document, Json::parse(R"({"model": {"type": "BPE"}, "other": {"vocab": [1]}})"));
  ASSERT_EQ(ids.tables.vocab_form, ModelTables::VocabForm::Ids);
  // Four entries give three ids because "a" occurs twice.
  EXPECT_EQ(ids.tables.vocab_ids.size(), 3u);
  EXPECT_EQ(ids.tables.vocab_ids.find("a"),
            std::optional<std::uint32_t>(5));  // the later entry wins
  EXPECT_EQ(ids.tables.merges_form, ModelTables::MergesForm::Lines);
  // The reader keeps "#version" as an ordinary line and does not filter it out.
  EXPECT_EQ(ids.tables.merge_lines, (std::vector<std::string>{"a b", "#version"}));

  Definition scores = read_definition(R"({"model": {"vocab": [["a", -1.5], ["b", 0], ["c", -2]],
                                           "merges": [["a", "b"]]}})");
  // The form follows from the JSON shape: an object of ids gives Ids, and an array of pairs gives
  // Scores. Integer scores such as 0 and -2 are stored as doubles.
  ASSERT_EQ(scores.tables.vocab_form, ModelTables::VocabForm::Scores);
  EXPECT_EQ(scores.tables.vocab_scores,
            (std::vector<std::pair<std::string, double>>{{"a", -1.5}, {"b", 0.0}, {"c", -2.0}}));
  EXPECT_EQ(scores.tables.merges_form, ModelTables::MergesForm::Pairs);
  EXPECT_EQ(scores.tables.merge_pairs,
            (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
}

TEST(DefinitionReader, RepeatedVocabularyReplacesTheEarlierOne) {
  Definition definition =
      read_definition(R"({"model": {"vocab": {"x": 1}, "vocab": {"y": 2}, "merges": []}})");
  // The second vocab replaces the first instead of adding to it; merging them would leave two
  // entries.
  EXPECT_EQ(definition.tables.vocab_ids.size(), 1u);
  EXPECT_EQ(definition.tables.vocab_ids.find("y"), std::optional<std::uint32_t>(2));
  // An empty merges array still counts as listed, which the number of merges alone could not show.
  EXPECT_TRUE(definition.tables.merges_listed);
}

}  // namespace
}  // namespace orvane::cortex::service::tokenizer
