// What cleaning a text of secrets costs: memory linear in the text whatever its shape (a run of
// cut marks included), and nothing that grows with the stored secrets when the text is short.
// Costs are counted in bytes held (allocation_meter), never timed.

#include "service/ai_runtime/credential_vault.h"
#include "service/ai_runtime/secret_redaction.h"
#include "tests/service/ai_runtime/allocation_meter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::ai_runtime {
namespace {

using testing::AllocationMeter;

TEST(SecretCleaningCost, MemoryIsLinearInTheTextWhateverItHolds) {
  const std::vector<std::string_view> secrets{"sk-0123456789abcdef", "sk-0123456789abcdeg"};
  constexpr std::size_t kBytes = 2 << 20;
  std::string mixed;
  while (mixed.size() < kBytes) mixed += "...a";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"letters", std::string(kBytes, 'a')},
      {"one run of cut marks", std::string(kBytes, '.')},
      {"cut marks after an escape", "\\u0041" + std::string(kBytes, '.')},
      {"a cut mark every four bytes", mixed},
  };
  for (const auto& c : cases) {
    AllocationMeter meter;
    const std::string cleaned = clean_secrets(c.text, secrets);
    const std::size_t held = meter.peak_above_start();
    EXPECT_EQ(cleaned, c.text) << c.name;
    // The cleaned copy, the text as its escapes spell it (five bytes a byte), and a little
    // for each cut; a table per cut position would be several times more.
    EXPECT_LT(held, 16 * c.text.size()) << c.name;
  }
}

// A run of "." is one cut mark, made anywhere but in its last three: the start of a secret
// that ends inside the run (the secret holds a "." itself) is masked as at any other cut.
TEST(SecretCleaningCost, ARunOfCutMarksMasksAStartBeforeAnyOfItsCuts) {
  const std::vector<std::string_view> dotted{"abcdefg.hij-0123456"};
  const std::vector<std::string_view> dots_first{"........x-secret-9"};
  const struct {
    std::string text;
    std::span<const std::string_view> secrets;
    std::string expected;
  } cases[] = {
      {"x abcdefg.... y", dotted, "x [REDACTED]... y"},
      {"x abcdefg... y", dotted, "x abcdefg... y"},  // seven bytes say too little
      {std::string(1000, '.') + " abcdefg.hi", dotted, std::string(1000, '.') + " [REDACTED]"},
      // The end is a cut too, and the masks of both meet.
      {std::string(100, '.'), dots_first, "[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_cut_secrets(c.text, c.secrets), c.expected) << c.text;
}

std::string megabyte_secret(char first) {
  std::string secret(1 << 20, first);
  for (std::size_t i = 0; i < secret.size(); i += 7) secret[i] = static_cast<char>('a' + i % 26);
  secret.replace(0, 3, "sk-");
  secret[3] = first;
  return secret;
}

// A failure's text is cleaned of every stored secret without a copy of any of them, and a
// secret longer than the text is read no further than the text is long.
TEST(SecretCleaningCost, AShortTextCostsNothingOfTheStoredSecretsSize) {
  CredentialVault vault(std::nullopt);
  std::vector<std::string> kept;
  for (char first = 'A'; first < 'A' + 16; ++first) {
    kept.push_back(megabyte_secret(first));
    vault.register_credential("p", megabyte_secret(first), std::nullopt);
  }
  const std::string text = "provider returned HTTP 401: key " + kept[3].substr(0, 24);
  const std::string expected = "provider returned HTTP 401: key [REDACTED]";
  EXPECT_EQ(vault.clean(text), expected) << "the first text after a change";
  AllocationMeter meter;
  EXPECT_EQ(vault.clean(text), expected);
  EXPECT_EQ(vault.redact("a " + kept[5].substr(0, 40) + " b"), "a " + kept[5].substr(0, 40) + " b");
  EXPECT_LT(meter.peak_above_start(), 64u << 10);
}

// One snapshot serves every text until the stored secrets change; a change is seen at once.
TEST(SecretCleaningCost, TheSnapshotIsSharedUntilTheSecretsChange) {
  CredentialVault vault(std::nullopt);
  const std::string handle = vault.register_credential("p", "sk-first-secret", std::nullopt);
  const auto first = vault.secrets();
  EXPECT_EQ(vault.secrets(), first);
  EXPECT_TRUE(vault.revoke(handle));
  EXPECT_EQ(vault.secrets(), first) << "a revoked secret is still redacted";
  vault.register_credential("p", "sk-second-secret", std::nullopt);
  const auto second = vault.secrets();
  EXPECT_NE(second, first);
  EXPECT_EQ(vault.redact("sk-first-secret sk-second-secret"), "[REDACTED] [REDACTED]");
  EXPECT_EQ(first->list().ordered().size(), 1u) << "a snapshot handed out never changes";
  EXPECT_EQ(second->list().ordered().size(), 2u);
}

}  // namespace
}  // namespace orvane::cortex::service::ai_runtime
