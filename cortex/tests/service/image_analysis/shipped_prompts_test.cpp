// The prompt profile file that ships with the program.

#include "service/image_analysis/prompt_builder.h"

#include <orvane/platform/executable_dir.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace orvane::cortex::service::image_analysis {
namespace {

// Binary mode keeps line endings as they are, so the comparison below is byte for byte. A file
// that cannot be opened reads as an empty string, not as an error.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(ShippedPrompts, LieBesideTheProgramAndPassTheLoader) {
  const auto beside = orvane::platform::executable_dir();
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(read(*beside / kDefaultPromptProfileFile), read(ORVANE_SHIPPED_PROMPT_FILE))
      << "the build tree holds the file as shipped";

  // Only `executable_dir` is set, so `source_dir` keeps its default and the search is aimed at the
  // program's own directory.
  auto loaded = load_prompt_profiles(PromptSearch{.executable_dir = beside});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const PromptFile& file = loaded.value();
  const PromptProfile& chosen = select_profile(file, "");
  // Both tasks need an entry for each level; the `at` calls further down also rely on the keys
  // being there.
  for (std::string_view level : kSeverityLevels) {
    EXPECT_TRUE(chosen.score.severity_append.contains(level)) << level;
    EXPECT_TRUE(chosen.analyze.severity_append.contains(level)) << level;
  }
  // Every persona is a different sentence: a level that repeats another would change nothing.
  EXPECT_NE(chosen.score.severity_append.at("lite"), chosen.score.severity_append.at("max"));
  // The profile name is the same as in `select_profile` above, so the "xhigh" text of that profile
  // must turn up somewhere in the built system prompt.
  const BuiltPrompt prompt = score_prompt_from(file, "", "orvane-default-v1", "xhigh", "", "", true);
  EXPECT_NE(prompt.system.find(chosen.score.severity_append.at("xhigh")), std::string::npos);
}

TEST(ShippedPrompts, OnlyDevelopmentBuildsSearchTheSourceTree) {
  const PromptSearch search = process_prompt_search();
  // A plain `if` compiles both branches in every build, so ORVANE_CORTEX_SOURCE_DIR must be
  // defined for release builds too.
  if (ORVANE_DEVELOPMENT_BUILD) {
    EXPECT_EQ(search.source_dir, std::filesystem::path(ORVANE_CORTEX_SOURCE_DIR));
  } else {
    EXPECT_FALSE(search.source_dir.has_value()) << "a release build looks only where the program runs";
  }
}

}  // namespace
}  // namespace orvane::cortex::service::image_analysis
