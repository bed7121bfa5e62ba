// Every fixture definition must reproduce, text for text, the ids and special-token flags
// that the reference implementation produced for it.

#include "tests/service/tokenizer/golden_cases.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvane::cortex::service::tokenizer {
namespace {

const std::filesystem::path kFixtures = ORVANE_TOKENIZER_FIXTURES;

// The parameter is a fixture's base name, from which the test builds both paths: "clip_bpe" gives
// clip_bpe.json and clip_bpe.golden.json.
class GoldenIds : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenIds, MatchReferenceImplementation) {
  const auto tokenizer = Tokenizer::from_file(kFixtures / (GetParam() + ".json"));
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  const auto cases = testing::read_golden(kFixtures / (GetParam() + ".golden.json"));
  // expect_golden passes on an empty list, so without this floor a golden file that lost its cases
  // would go unnoticed.
  ASSERT_GE(cases.size(), 30u);
  testing::expect_golden(tokenizer.value(), cases);
}

// A new name here needs both of its files in the fixture directory, and at least 30 golden cases.
INSTANTIATE_TEST_SUITE_P(Definitions, GoldenIds,
                         ::testing::Values("clip_bpe", "gemma_bpe", "xlmr_unigram",
                                           "feature_bert_like", "feature_bert_normalizer",
                                           "feature_byte_level", "feature_metaspace_first",
                                           "feature_precompiled_first",
                                           "feature_split_behaviours"));

// The golden texts cover what a search query can hold.
TEST(GoldenIds, TextsCoverTheRequiredKinds) {
  // Only this one golden file is examined; the kinds of text in the others are not checked here.
  const auto cases = testing::read_golden(kFixtures / "clip_bpe.golden.json");
  std::set<std::string> texts;
  for (const auto& c : cases) texts.insert(c.text);
  // True when at least one text satisfies the predicate; different checks may be met by different
  // texts.
  auto any = [&](auto&& predicate) {
    for (const auto& t : texts) {
      if (predicate(t)) return true;
    }
    return false;
  };
  EXPECT_TRUE(texts.count(""));
  EXPECT_TRUE(
      any([](const std::string& t) { return t.find("<|endoftext|>") != std::string::npos; }));
  // Three spaces in a row, so a text with only single or double spaces does not count.
  EXPECT_TRUE(any([](const std::string& t) { return t.find("   ") != std::string::npos; }));
  // The bytes are the single code point U+00E9; an "e" followed by a combining accent would not
  // match.
  EXPECT_TRUE(
      any([](const std::string& t) { return t.find("\xc3\xa9") != std::string::npos; }));  // é
  EXPECT_TRUE(
      any([](const std::string& t) { return t.find("\xe6\x9d\xb1") != std::string::npos; }));  // 東
  EXPECT_TRUE(any(
      [](const std::string& t) { return t.find("\xf0\x9f\x98\x80") != std::string::npos; }));  // 😀
  EXPECT_TRUE(any([](const std::string& t) { return t.find("2024") != std::string::npos; }));
  EXPECT_TRUE(any([](const std::string& t) { return t.find("'s") != std::string::npos; }));
  EXPECT_TRUE(any([](const std::string& t) { return t.find("CAT") != std::string::npos; }));
  // The size is in bytes, not characters.
  EXPECT_TRUE(any([](const std::string& t) { return t.size() > 5000; }));
}

}  // namespace
}  // namespace orvane::cortex::service::tokenizer
