// How the drivers read description, rationale and tags out of a model's answer.

#include "service/image_analysis/answer_normalizers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orvane::cortex::service::image_analysis {
namespace {

using Json = nlohmann::json;

// One answer with the results expected from both readers; an empty string means that nothing
// usable was found.
struct TextCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Json answer;
  std::string description;
  std::string rating_reason;
};

class AnswerTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(AnswerTexts, AreReadByTheSharedRules) {
  EXPECT_EQ(normalize_description(GetParam().answer), GetParam().description);
  EXPECT_EQ(normalize_rating_reason(GetParam().answer), GetParam().rating_reason);
}

// The first key holding a string wins, even if blank: "   " hides the caption, while the number 3
// or null lets the second key through. Descriptions are trimmed, Unicode white space included;
// reasons keep their spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTexts,
    ::testing::Values(
        TextCase{"description_wins_even_when_blank", Json{{"description", "   "}, {"caption", "cat"}}, "", ""},
        TextCase{"caption_when_description_is_no_string", Json{{"description", 3}, {"caption", "  cat \n"}}, "cat", ""},
        TextCase{"description_trimmed", Json{{"description", "\t A dog. "}}, "A dog.", ""},
        TextCase{"non_ascii_white_space_only", Json{{"description", "\u00a0\u3000"}}, "", ""},
        TextCase{"reason_kept_as_written", Json{{"rating_reason", " sharp "}, {"reasons", "x"}}, "", " sharp "},
        TextCase{"reasons_when_reason_is_null", Json{{"rating_reason", nullptr}, {"reasons", "  soft  "}}, "", "  soft  "},
        TextCase{"empty_reason_counts", Json{{"rating_reason", ""}, {"reasons", "x"}}, "", ""},
        TextCase{"not_an_object", Json::array({"description", "caption"}), "", ""},
        TextCase{"a_string_answer", Json("A dog."), "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The 7 goes as no string, "" and "   " as empty after trimming. "beach" stays twice, since
// repeats are not merged, and the ideographic and no-break spaces around "Dog" are cut.
TEST(AnswerTags, KeepTrimmedStringsInOrderWithRepeats) {
  const std::vector<Json> tags = {"  beach ", "", 7, "   ", "sunset", "beach", "\u3000Dog\u00a0"};
  EXPECT_EQ(normalize_tags(tags), (std::vector<std::string>{"beach", "sunset", "beach", "Dog"}));
  EXPECT_TRUE(normalize_tags({}).empty());
}

}  // namespace
}  // namespace orvane::cortex::service::image_analysis
