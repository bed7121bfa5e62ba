// Which patterns a long text's start may be split or rewritten by alone: those whose matches are
// decided near their start, and none whose match may hinge on text far away.

#include "service/tokenizer/pattern_reach.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvane::cortex::service::tokenizer {
namespace {

TEST(PatternReach, OnlyPatternsDecidedNearTheirStartAreLocal) {
  const struct {
    const char* pattern;
    std::optional<std::size_t> reach;
  } cases[] = {
      {R"(<\|startoftext\|>|'s|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)", 15},
      {" {2,}", 3},  // two spaces, then the run and the character that ends it
      {R"(\s+)", 2},
      {"[aeiou]+", 2},
      {R"([.,!?]{1,3}\b)", 5},
      {"", 0},
      {R"(<[a-z][^>]*>)", std::nullopt},  // the '>' that decides may be anywhere
      {R"("[^"]*")", std::nullopt},
      {R"(photo(?=[\s\S]*zebra))", std::nullopt},
      {R"((?:\p{L}|\p{L}\p{L}){0,5}\d)", std::nullopt},
      {R"(a{1000})", std::nullopt},
      {R"(\1)", std::nullopt},
      {"[unclosed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_match_reach(c.pattern), c.reach) << c.pattern;
}

}  // namespace
}  // namespace orvane::cortex::service::tokenizer
