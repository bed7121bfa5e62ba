/*
 * Tests a vault that trades a secret for a random handle, gives the secret back until the handle
 * expires or is revoked, and masks stored secrets in text. Most tests build it with make_vault,
 * whose clock moves only on advance and whose random bytes are a plain count, so expiry can be hit
 * to the exact instant. Tests that issue hundreds of handles use the vault's default sources
 * instead. reg and outcome shorten the two common steps, registering a secret and reading the
 * error of a resolve.
 */
#include "service/ai_runtime/credential_vault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::service::ai_runtime {
namespace {

using namespace std::chrono_literals;
using Instant = CredentialVault::Instant;
using Ttl = CredentialVault::Ttl;

// The state sits behind shared pointers, so the clock handed to a vault and this object see the
// same time and the same failure switch.
struct FakeClock {
  std::shared_ptr<std::atomic<Instant::rep>> ticks =
      std::make_shared<std::atomic<Instant::rep>>(1'000'000'000);
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);

  CredentialVault::ClockSource source() const {
    // Captures copies of the pointers and not this, so the function stays valid even if the
    // FakeClock is gone.
    return [ticks = ticks, failing = failing] {
      if (*failing) throw std::bad_alloc();
      return Instant(Instant::duration(ticks->load()));
    };
  }
  // A coarser duration such as 1ms is converted to the clock's own tick on the way in, so count()
  // is in the unit of ticks.
  void advance(Instant::duration d) { *ticks += d.count(); }
};

// Counts up from a seed, so handles differ and are predictable.
CredentialVault::RandomSource counting_random() {
  // A single byte that returns to 0 after 255, so the sequence repeats after 256 bytes, which is
  // 16 handles of 16 bytes. The shared pointer keeps copies of the function on one count.
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = (*next)++;
    return true;
  };
}

std::unique_ptr<CredentialVault> make_vault(std::optional<Ttl> default_ttl,
                                            const FakeClock& clock) {
  return std::make_unique<CredentialVault>(default_ttl, clock.source(), counting_random());
}

std::string reg(CredentialVault& vault, std::string secret, std::optional<Ttl> ttl = std::nullopt) {
  return vault.register_credential("openrouter", std::move(secret), ttl);
}

// Gives nullopt when the secret was returned. It is not a pure query: resolving an expired handle
// removes its entry, so a second call can answer differently.
std::optional<CredentialError> outcome(CredentialVault& vault, const std::string& handle) {
  auto resolved = vault.resolve(handle);
  if (resolved.ok()) return std::nullopt;
  return resolved.error();
}

TEST(UuidV4Text, SetsVersionAndVariantAndRendersLowerCaseGroups) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    std::string text;
  };
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  const Case cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {ones, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {counting, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
  };
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10. In the counting
  // case 06 turns into 46 and 08 into 88; with all ones the bytes become 4f and bf.
  for (const auto& c : cases) EXPECT_EQ(uuid_v4_text(c.bytes), c.text);
}

TEST(CredentialVault, HandlesFromTheSystemRandomSourceAreVersion4Uuids) {
  CredentialVault vault(std::nullopt);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string handle = reg(vault, "s" + std::to_string(i));
    ASSERT_EQ(handle.size(), 36u);
    for (std::size_t j = 0; j < handle.size(); ++j) {
      // The dashes split the text into groups of 8, 4, 4, 4 and 12 digits.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(handle[j], '-') << handle;
      } else {
        ASSERT_TRUE((handle[j] >= '0' && handle[j] <= '9') ||
                    (handle[j] >= 'a' && handle[j] <= 'f'))
            << handle;
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth; its top two
    // bits are fixed at 10, which leaves 8, 9, a or b.
    EXPECT_EQ(handle[14], '4') << handle;
    EXPECT_NE(std::string("89ab").find(handle[19]), std::string::npos) << handle;
    EXPECT_TRUE(seen.insert(handle).second) << "handle issued twice";
    EXPECT_EQ(vault.resolve(handle).secret().view(), "s" + std::to_string(i));
  }
}

TEST(CredentialVault, ExpiryTable) {
  struct Case {
    const char* name;
    std::optional<Ttl> default_ttl;
    std::optional<Ttl> ttl;
    Instant::duration advance;
    std::optional<CredentialError> expected;
  };
  // A handle is dead from the instant of its deadline on: with a 1 ms ttl it still resolves after
  // 999 us and is expired at 1 ms. An own ttl replaces the default rather than being capped by it,
  // so 10 ms outlives a default of 1 ms. Ttl::max() added to the current time would overflow,
  // hence the two saturation rows.
  const Case cases[] = {
      {"no lifetime at all never expires", std::nullopt, std::nullopt, 24h * 365 * 10,
       std::nullopt},
      {"1 ms ttl, just before", std::nullopt, 1ms, 999us, std::nullopt},
      {"1 ms ttl, at the exact instant", std::nullopt, 1ms, 1ms, CredentialError::Expired},
      {"default one hour, just before", 3'600'000ms, std::nullopt, 3'600'000ms - 1ns, std::nullopt},
      {"default one hour, at the instant", 3'600'000ms, std::nullopt, 3'600'000ms,
       CredentialError::Expired},
      {"own ttl beats the default", 1ms, 10ms, 5ms, std::nullopt},
      {"huge ttl saturates instead of wrapping", std::nullopt, Ttl::max(), 24h * 365 * 100,
       std::nullopt},
      {"huge default saturates too", Ttl::max(), std::nullopt, 24h * 365 * 100, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new clock and vault for each row keep one row's advance from ageing the next row's handle.
    FakeClock clock;
    auto vault = make_vault(c.default_ttl, clock);
    const std::string handle = reg(*vault, "secret", c.ttl);
    clock.advance(c.advance);
    EXPECT_EQ(outcome(*vault, handle), c.expected) << c.name;
  }
}

TEST(CredentialVault, AnExpiredHandleIsRemovedOnResolveAndThenUnknown) {
  FakeClock clock;
  auto vault = make_vault(std::nullopt, clock);
  const std::string handle = reg(*vault, "short-lived", 1ms);
  clock.advance(2ms);
  // Has to come before the first resolve, which deletes the entry and with it the text that redact
  // looks for.
  EXPECT_EQ(vault->redact("short-lived"), "[REDACTED]") << "an expired entry is still redacted";
  EXPECT_EQ(outcome(*vault, handle), CredentialError::Expired);
  EXPECT_EQ(outcome(*vault, handle), CredentialError::Unknown);
  EXPECT_EQ(vault->redact("short-lived"), "short-lived") << "the removed entry's secret is gone";
}

TEST(CredentialVault, RevokedBeatsExpiredAndTheEntryStays) {
  FakeClock clock;
  auto vault = make_vault(std::nullopt, clock);
  const std::string handle = reg(*vault, "revoked-secret", 1ms);
  EXPECT_TRUE(vault->revoke(handle));
  clock.advance(1h);
  // Asked twice to show that resolving leaves a revoked entry in place, whereas an expired one is
  // gone after the first answer.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome(*vault, handle), CredentialError::Revoked);
  EXPECT_EQ(vault->redact("x revoked-secret"), "x [REDACTED]");
}

TEST(CredentialVault, RevokeAnswersTrueOnlyForALiveHandle) {
  FakeClock clock;
  auto vault = make_vault(std::nullopt, clock);
  const std::string live = reg(*vault, "a");
  const std::string expiring = reg(*vault, "b", 1ms);
  std::string upper = live;
  // Only letters change here, so the check needs a handle that has some; the counting bytes 0 to
  // 15 end in 0a0b0c0d0e0f.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  EXPECT_FALSE(vault->revoke("00000000-0000-4000-8000-000000000000")) << "never issued";
  EXPECT_FALSE(vault->revoke(upper)) << "handles are compared as exact bytes";
  EXPECT_EQ(outcome(*vault, upper), CredentialError::Unknown);
  EXPECT_TRUE(vault->revoke(live));
  EXPECT_FALSE(vault->revoke(live)) << "already revoked";

  // Lands exactly on the deadline of the second handle, which already counts as expired.
  clock.advance(1ms);
  EXPECT_FALSE(vault->revoke(expiring)) << "expired";
  EXPECT_EQ(outcome(*vault, expiring), CredentialError::Unknown)
      << "revoking an expired entry removes it";
}

TEST(CredentialVault, RegisterTakesTheSecretOverAndStoresEmptyOnesToo) {
  FakeClock clock;
  auto vault = make_vault(std::nullopt, clock);
  std::string secret = "sk-live-123";
  const std::string handle = vault->register_credential("", std::move(secret), std::nullopt);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the vault wiped it
  EXPECT_EQ(vault->resolve(handle).secret().view(), "sk-live-123");
  // An empty secret gets a working handle, but redact has to skip it, since an empty text would
  // match at every position.
  const std::string empty = reg(*vault, "");
  EXPECT_TRUE(vault->resolve(empty).ok());
  EXPECT_EQ(vault->redact("nothing here"), "nothing here");
}

TEST(CredentialVault, AFailedRandomSourceIssuesNoHandleAndStoresNothing) {
  FakeClock clock;
  CredentialVault vault(std::nullopt, clock.source(),
                        [](std::span<std::uint8_t>) { return false; });
  EXPECT_THROW(reg(vault, "never-stored"), std::runtime_error);
  // Redaction covers whatever is stored, so an unchanged text shows that the failed registration
  // left no entry behind.
  EXPECT_EQ(vault.redact("never-stored"), "never-stored");
}

TEST(CredentialVault, RedactTable) {
  // One row registers its secrets in order and redacts one text. Longer secrets win where two
  // overlap, whatever the order of registration: in abcdef, bcdef is masked first, and abc no
  // longer occurs in what remains.
  struct Case {
    const char* name;
    std::vector<std::string> secrets;  // registered in this order
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty vault", {}, "error: bad key", "error: bad key"},
      {"empty secret never matches", {""}, "abc", "abc"},
      {"non-overlapping scan", {"aa"}, "aaa", "[REDACTED]a"},
      {"every occurrence", {"k1"}, "x k1 y k1", "x [REDACTED] y [REDACTED]"},
      {"same secret twice", {"tok", "tok"}, "tok-tok", "[REDACTED]-[REDACTED]"},
      {"exact bytes, no case folding", {"Key"}, "key KEY Key", "key KEY [REDACTED]"},
      {"longer overlapping secret first", {"abc", "bcdef"}, "abcdef", "a[REDACTED]"},
      {"longer overlapping secret first, other order", {"bcdef", "abc"}, "abcdef", "a[REDACTED]"},
      {"shorter secret inside a longer one",
       {"key", "secret-key-123"},
       "x secret-key-123 key",
       "x [REDACTED] [REDACTED]"},
      {"every JSON spelling of a secret",
       {"sk-a/b+c"},
       R"(raw sk-a/b+c, \/ sk-a\/b+c, \u sk-a\u002Fb\u002bc)",
       "raw [REDACTED], \\/ [REDACTED], \\u [REDACTED]"},
      {"a short escaped text", {"a/b"}, R"(a\/b)", "[REDACTED]"},
      {"a secret inside the marker leaves markers whole",
       {"RED", "long-secret"},
       "long-secret RED",
       "[REDACTED] [REDACTED]"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto vault = make_vault(std::nullopt, clock);
    for (const auto& s : c.secrets) reg(*vault, s);
    EXPECT_EQ(vault->redact(c.text), c.expected) << c.name;
  }
}

// A text cut before it reached the vault may end a cut with the start of a stored secret:
// clean masks that start (8 bytes or more) as well as every whole secret.
TEST(CredentialVault, CleanAlsoMasksTheStartOfAStoredSecretLeftAtACut) {
  FakeClock clock;
  auto vault = make_vault(std::nullopt, clock);
  reg(*vault, "sk-stored-0123456789");
  reg(*vault, "other-secret-abcdef");
  // The second secret is cut after other-secr, ten bytes, so that piece is masked while the dots
  // after it stay.
  EXPECT_EQ(vault->clean("body: sk-stored-0123456789 and other-secr..."),
            "body: [REDACTED] and [REDACTED]...");
  EXPECT_EQ(vault->clean("ends with sk-stor"), "ends with sk-stor");  // seven bytes
  // One byte more than the line above reaches the minimum of eight. redact looks for whole secrets
  // only and leaves the same text alone.
  EXPECT_EQ(vault->clean("ends with sk-store"), "ends with [REDACTED]");
  EXPECT_EQ(vault->redact("ends with sk-store"), "ends with sk-store");
}

TEST(CredentialVault, AHolderFailingUnderTheLockPoisonsEveryLaterOperation) {
  FakeClock clock;
  auto vault = make_vault(std::nullopt, clock);
  const std::string handle = reg(*vault, "secret");
  *clock.failing = true;  // resolve reads the clock under the lock
  // The exception leaves resolve while the lock is held, and that is what marks the vault as
  // poisoned.
  EXPECT_THROW(vault->resolve(handle), std::bad_alloc);
  *clock.failing = false;

  // Requires the operation to throw LockPoisoned with this exact text; returning normally counts
  // as a failure.
  auto expect_poisoned = [](auto&& operation) {
    try {
      operation();
      ADD_FAILURE() << "a poisoned vault answered";
    } catch (const runtime::LockPoisoned& e) {
      EXPECT_STREQ(e.what(), "credential vault mutex poisoned");
    }
  };
  // The clock works again by now, so these throws come from the earlier failure and not from a new
  // one.
  expect_poisoned([&] { vault->resolve(handle); });
  expect_poisoned([&] { vault->revoke(handle); });
  expect_poisoned([&] { vault->redact("secret"); });
  expect_poisoned([&] { reg(*vault, "another"); });
}

TEST(CredentialVault, ConcurrentRevocationsOfOneLiveHandleAnswerTrueOnce) {
  constexpr int kThreads = 8;
  constexpr int kHandles = 200;
  CredentialVault vault(std::nullopt);
  std::vector<std::string> handles;
  // The default random source is needed here: 200 handles from the counting source would repeat.
  for (int i = 0; i < kHandles; ++i) handles.push_back(reg(vault, "secret-" + std::to_string(i)));

  // Sized once and never grown, because atomics cannot be moved. There is one counter for each
  // handle, starting at 0.
  std::vector<std::atomic<int>> trues(kHandles);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int h = 0; h < kHandles; ++h) {
        // All threads meet again before every 20th handle, ten times in all, so they keep
        // competing for the same handles instead of drifting apart. Each thread makes the same
        // number of stops, so none is left waiting.
        if (h % 20 == 0) start.arrive_and_wait();
        if (vault.revoke(handles[h])) ++trues[h];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A count of 0 would mean a lost revocation, and more than 1 that two threads both saw the
  // handle as live.
  for (int h = 0; h < kHandles; ++h) EXPECT_EQ(trues[h].load(), 1) << "handle " << h;
}

}  // namespace
}  // namespace orvane::cortex::service::ai_runtime
