// The large real byte-fallback BPE definition (fetched into the build tree by the
// cortex_tokenizer_fetch_gemma3 fixture): it loads quickly and reproduces the reference ids.

#include "tests/service/tokenizer/golden_cases.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>

namespace orvane::cortex::service::tokenizer {
namespace {

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(Gemma3Definition, LoadsQuicklyAndMatchesReferenceIds) {
  const char* path = std::getenv("ORVANE_GEMMA3_TOKENIZER");
  if (!path || !std::filesystem::exists(path))
    GTEST_SKIP() << "ORVANE_GEMMA3_TOKENIZER does not name the fetched file";

  // Processor time, not wall time: the test runs beside others on a busy runner, and what it
  // guards against is work growing, not waiting for a core.
  const double start = process_cpu_seconds();
  const auto tokenizer = Tokenizer::from_file(path);
  const double seconds = process_cpu_seconds() - start;
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  RecordProperty("load_cpu_seconds", std::to_string(seconds));
  // Well under a second on a developer machine; the bound leaves room for slow CI runners
  // and catches a load that has become quadratic.
  EXPECT_LT(seconds, 3.0);

  EXPECT_EQ(tokenizer.value().pad_id(), std::optional<std::uint32_t>(0));  // its "<pad>" token
  testing::expect_golden(tokenizer.value(),
                         testing::read_golden(std::filesystem::path(ORVANE_TOKENIZER_FIXTURES) /
                                              "gemma3.golden.json"));
}

}  // namespace
}  // namespace orvane::cortex::service::tokenizer
