// The prompts of the describe, score and analyze tasks, byte for byte.

#include "service/image_analysis/prompt_builder.h"

#include "orvane/testing/scoped_env.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "tests/service/image_analysis/child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace orvane::cortex::service::image_analysis {
namespace {

// The service's fixed texts, written out here as the oracle.
const std::string kCameraBlock =
    "\n\nUse this camera/EXIF metadata as additional context for the rating only when it is "
    "relevant:\n";
// Ends at the colon because `contract` adds the blank line that separates it from the schema.
const std::string kContractSentence =
    "Return exactly one valid JSON object. The entire response must validate against this JSON "
    "Schema:";
// Brings its own blank line at the front, since the schema text before it ends without a line
// break.
const std::string kOutputRules =
    "\n\nOutput contract:\n"
    "- Output only the JSON object, starting with { and ending with }.\n"
    "- Do not wrap the object in markdown code fences.\n"
    "- Do not include prose, comments, explanations, schema text, or examples.\n"
    "- Do not include fields not defined in the schema.\n"
    "- Use double quotes for all JSON strings and object keys.\n"
    "- Do not use trailing commas.";
// Starts with a space because it is attached directly to the last output rule.
const std::string kChinese =
    " All user-visible string values in the JSON output must be written in Simplified Chinese "
    "(简体中文), "
    "especially description and rating_reason. Do not use English unless it is a proper noun, "
    "camera model, "
    "brand name, file name, or unavoidable technical term.";

// Checks the oracle texts themselves, so a slip in one of them shows here and not only as a long
// mismatch in a golden test. Sizes are UTF-8 bytes: the four Chinese characters in the language
// text count as twelve.
TEST(PromptBlocks, HaveTheirFixedLengths) {
  EXPECT_EQ(kCameraBlock.size(), 95u);
  EXPECT_EQ(kOutputRules.size(), 347u);
  EXPECT_EQ(kChinese.size(), 261u);
}

// The fields are padded unevenly on purpose. The golden texts hold none of that padding, so they
// also prove that each piece is trimmed before it is joined.
RatedTaskPrompt rated(const std::string& tag) {
  return RatedTaskPrompt{"  " + tag + " system.\n",
                         {{"lite", tag + " lite."},
                          {"normal", " " + tag + " normal. "},
                          {"high", tag + " high."},
                          {"xhigh", tag + " xhigh."},
                          {"max", tag + " max."}},
                         "\t" + tag + " instruction. ",
                         "  " + tag + " return."};
}

// The tag runs through every text, for example "Alt score xhigh." for the `alt` profile, so a
// wrong profile, task or persona is readable straight from a failed comparison.
PromptProfile profile(std::string id, const std::string& tag) {
  return PromptProfile{
      std::move(id), std::nullopt,
      SimpleTaskPrompt{" " + tag + " describe system. ", tag + " describe instruction.",
                       "\n" + tag + " describe return. "},
      rated(tag + " score"), rated(tag + " analyze")};
}

// Returns a new value on each call, so a test may alter its copy without touching the others. The
// spaces around the third id are deliberate; the selection test depends on them.
PromptFile file() {
  return PromptFile{
      1, "main", {profile("main", "Main"), profile("alt", "Alt"), profile(" spaced ", "Spaced")}};
}

// Takes the schema from the service itself, so these tests pin where the contract stands in the
// prompt, while the schema's own bytes are pinned by the output contract tests.
std::string contract(const SchemaOptions& options) {
  return " " + kContractSentence + "\n\n" + image_analysis_schema(options) + kOutputRules;
}

// The profile id is trimmed to find `alt`, yet the prompt quotes it and the rubric as given, hence
// the double spaces in "Rubric:  r-7 .". Severity and language ignore case and outer spaces. The
// camera text loses its outer spaces but keeps its inner line break.
TEST(ScorePrompt, GoldenWithEveryPart) {
  const BuiltPrompt prompt = score_prompt_from(file(), " alt ", " r-7 ", "X_HIGH", " ZH-Hans ",
                                               "  Camera: X100V\nf/2 1/250s  ", true);
  EXPECT_EQ(prompt.system, "Alt score system. Alt score xhigh." +
                               contract({.rating = true, .rating_reason = true}) + kChinese);
  EXPECT_EQ(prompt.user, "Alt score instruction. Rubric:  r-7 . Prompt profile:  alt ." +
                             kCameraBlock + "Camera: X100V\nf/2 1/250s Alt score return.");
}

// Empty ids leave out the rubric and profile lines, an empty severity means `normal`, and a camera
// text of white space alone brings no camera block.
TEST(ScorePrompt, PlainRequestUsesTheDefaultProfileAndNormalPersona) {
  const BuiltPrompt prompt = score_prompt_from(file(), "", "", "", "", " \n ", false);
  EXPECT_EQ(prompt.system, "Main score system. Main score normal." + contract({.rating = true}));
  EXPECT_EQ(prompt.user, "Main score instruction. Main score return.");
}

// Describing has no persona, so the contract follows the system text directly, and "en" adds no
// language instruction.
TEST(DescribePrompt, Golden) {
  const BuiltPrompt prompt = describe_prompt_from(file(), "unknown", "en");
  EXPECT_EQ(prompt.system, "Main describe system." + contract({.understanding = true}));
  EXPECT_EQ(prompt.user,
            "Main describe instruction. Prompt profile: unknown. Main describe return.")
      << "an unknown id selects the default profile but is still named";
}

TEST(AnalyzePrompt, RatingPartsFollowTheFlags) {
  // The three flags stand for understanding, rating and reason, in that order. With the rating
  // off, the `max` persona disappears and the requested reason has no effect on the contract.
  const BuiltPrompt without_rating =
      analyze_prompt_from(file(), "", "rubric", "max", "", "ctx", true, false, true);
  EXPECT_EQ(without_rating.system, "Main analyze system." + contract({.understanding = true}));
  EXPECT_EQ(without_rating.user,
            "Main analyze instruction. Rubric: rubric." + kCameraBlock + "ctx Main analyze return.")
      << "rubric line and camera block stay without the rating";

  const BuiltPrompt both =
      analyze_prompt_from(file(), "", "", " Max ", "中文", "", true, true, false);
  EXPECT_EQ(both.system, "Main analyze system. Main analyze max." +
                             contract({.understanding = true, .rating = true}) + kChinese);
}

// A request for " spaced " is trimmed to "spaced", matches no id and gets the default profile.
// Matching is also case-sensitive, so "ALT" does not find `alt`.
TEST(ProfileSelection, TrimsTheRequestIdButNotTheFileIds) {
  EXPECT_EQ(select_profile(file(), "  alt\t").id, "alt");
  EXPECT_EQ(select_profile(file(), " spaced ").id, "main")
      << "ids in the file are compared untrimmed";
  EXPECT_EQ(select_profile(file(), "ALT").id, "main");
  // The file's default id is matched as written, so this profile can be reached as the default
  // although no request can name it.
  PromptFile spaced_default = file();
  spaced_default.default_profile_id = " spaced ";
  EXPECT_EQ(select_profile(spaced_default, "").id, " spaced ");
}

TEST(TextHelpers, SeverityAndLanguage) {
  for (const char* value : {"xhigh", "X_High", " XHIGH ", "x_high"})
    EXPECT_EQ(normalize_severity(value), "xhigh") << value;
  // Any unknown word falls back to `normal`, including "lite" in full-width letters, which are not
  // folded to ASCII.
  for (const char* value : {"", "normal", "medium", "extreme", "ｌｉｔｅ"})
    EXPECT_EQ(normalize_severity(value), "normal") << value;
  EXPECT_EQ(normalize_severity("LITE"), "lite");
  EXPECT_EQ(normalize_severity("High"), "high");
  EXPECT_EQ(normalize_severity("max"), "max");
  for (const char* value :
       {"zh", "ZH-CN", "zh_cn", " Zh-Hans ", "zh_hans", "Chinese", "中文", "简体中文"}) {
    EXPECT_EQ(language_instruction(value), kChinese) << value;
  }
  // The instruction asks for Simplified Chinese, so the Traditional Chinese tags and name must not
  // trigger it.
  for (const char* value : {"", "en", "zh-tw", "zh-Hant", "繁體中文"})
    EXPECT_EQ(language_instruction(value), "") << value;
}

// A sentence is trimmed, then joined with one space unless the prompt is empty or already ends in
// white space. A sentence that is blank after trimming, here an ideographic space, leaves the
// prompt unchanged.
TEST(TextHelpers, SentencesAndLines) {
  std::string prompt;
  append_sentence(prompt, "  First.  ");
  EXPECT_EQ(prompt, "First.");
  append_sentence(prompt, " \u3000 ");
  EXPECT_EQ(prompt, "First.");
  prompt += "\n";
  append_sentence(prompt, "Second.");
  EXPECT_EQ(prompt, "First.\nSecond.") << "no space after white space";
  prompt += "\u00a0";
  append_sentence(prompt, "Third.");
  EXPECT_EQ(prompt, "First.\nSecond.\u00a0Third.") << "non-ASCII white space counts";
  std::string lines;
  append_rubric_line(lines, " ");
  append_profile_line(lines, "");
  EXPECT_EQ(lines, "");
}

TEST(Builders, LoadTheFileForEveryBuildAndPassItsErrorOn) {
  orvane::testing::TempDir dir;
  const auto path = dir.path() / "prompts.json";
  const nlohmann::json rated_task = {
      {"system", "S."},
      {"severity_append",
       {{"lite", "l"}, {"normal", "n"}, {"high", "h"}, {"xhigh", "x"}, {"max", "m"}}},
      {"instruction", "I."},
      {"return_instruction", "R."}};
  // The extra pair of braces around the profile makes `profiles` a list holding one object.
  const nlohmann::json content = {
      {"schema_version", 1},
      {"default_profile_id", "d"},
      {"profiles",
       {{{"id", "d"},
         {"describe", {{"system", "D."}, {"instruction", "I."}, {"return_instruction", "R."}}},
         {"score", rated_task},
         {"analyze", rated_task}}}}};
  orvane::testing::write_file(path, content.dump());

  // Nothing is asserted inside the lambda. It gathers what it saw into one string, which is
  // compared after the call.
  const std::string outcome = testing::in_child([&] {
    const orvane::testing::ScopedEnv named("ORVANE_CORTEX_PROMPT_PROFILE_PATH", path.string());
    std::string seen;
    auto described = build_describe_prompt("", "");
    seen += described.ok() ? described.value().user : described.error().message();
    // Still valid JSON, but without any field. The earlier successful build must not hide this, so
    // all three builders now report the same missing field.
    orvane::testing::write_file(path, "{}");
    for (auto built : {build_describe_prompt("", ""), build_score_prompt("", "", "", "", "", true),
                       build_analyze_prompt("", "", "", "", "", true, true, true)}) {
      seen += " | " + (built.ok() ? std::string("built") : built.error().message());
    }
    return seen;
  });
  const std::string missing =
      "invalid prompt profile config: failed to parse prompt profile JSON " + path.string() +
      ": missing field \"schema_version\" in struct PromptFile";
  EXPECT_EQ(outcome, "I. R. | " + missing + " | " + missing + " | " + missing);
}

}  // namespace
}  // namespace orvane::cortex::service::image_analysis
