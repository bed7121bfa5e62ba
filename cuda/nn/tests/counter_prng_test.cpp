// The counter-based generator's known values; references computed independently of the code.
#include <orvane/cuda/counter_prng.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using orvane::cuda::CounterHash;
using orvane::cuda::Mix64;
using orvane::cuda::PrngSelfCheckValue;

TEST(CounterPrngTest, Mix64KnownValues) {
  // Zero maps to itself, so the mixer alone can't be relied on to scramble a zero input;
  // CounterHash of all zeros is nevertheless non-zero in the next test.
  EXPECT_EQ(Mix64(0), 0u);
  EXPECT_EQ(Mix64(1), 0x5692161D100B05E5ull);
  EXPECT_EQ(Mix64(0xD1B54A32D192ED03ull), 0x8209B480FAED1B10ull);
}

TEST(CounterPrngTest, CounterHashKnownValuesIncludingWraparound) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t seed, counter, index, value;
  };
  // The last row puts the maximum in all three arguments. Unsigned 64-bit arithmetic wraps modulo
  // 2^64, so its value is well defined on any platform.
  const Case cases[] = {
      {0, 0, 0, 0xD5E26C2D02E0884Eull},
      {42, 7, 3, 0x82356C173D92C26Cull},
      {kMax, kMax, kMax, 0xE14CED915498B896ull},
  };
  for (const Case& c : cases) EXPECT_EQ(CounterHash(c.seed, c.counter, c.index), c.value) << c.seed;
}

TEST(CounterPrngTest, SelfCheckEqualsCounterZeroIndexZero) {
  for (std::uint64_t seed : {0ull, 1ull, 42ull, 0x123456789ABCDEFull, ~0ull})
    EXPECT_EQ(PrngSelfCheckValue(seed), CounterHash(seed, 0, 0)) << seed;
}

// Changes one argument at a time from (1, 0, 0), so a hash that ignored one of them would fail
// here.
TEST(CounterPrngTest, NeighbouringIndicesAndCountersDiffer) {
  EXPECT_NE(CounterHash(1, 0, 0), CounterHash(1, 0, 1));
  EXPECT_NE(CounterHash(1, 0, 0), CounterHash(1, 1, 0));
  EXPECT_NE(CounterHash(1, 0, 0), CounterHash(2, 0, 0));
}

}  // namespace
