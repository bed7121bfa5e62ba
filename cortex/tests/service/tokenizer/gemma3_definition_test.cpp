// The large real byte-fallback BPE definition (fetched into the build tree by the
// cortex_tokenizer_fetch_gemma3 fixture): it loads quickly and reproduces the reference ids.

#include "tests/service/tokenizer/golden_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace orvane::cortex::tokenizer {
namespace {

TEST(Gemma3Definition, LoadsQuicklyAndMatchesReferenceIds) {
  const char* path = std::getenv("ORVANE_GEMMA3_TOKENIZER");
  if (!path || !std::filesystem::exists(path)) GTEST_SKIP() << "ORVANE_GEMMA3_TOKENIZER does not name the fetched file";

  const auto start = std::chrono::steady_clock::now();
  const auto tokenizer = Tokenizer::from_file(path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  RecordProperty("load_seconds", std::to_string(seconds));
  // Well under a second on a developer machine; the bound leaves room for slow CI runners
  // and catches a load that has become quadratic.
  EXPECT_LT(seconds, 3.0);

  EXPECT_EQ(tokenizer.value().pad_id(), std::optional<std::uint32_t>(0));  // its "<pad>" token
  testing::expect_golden(tokenizer.value(),
                         testing::read_golden(std::filesystem::path(ORVANE_TOKENIZER_FIXTURES) / "gemma3.golden.json"));
}

}  // namespace
}  // namespace orvane::cortex::tokenizer
