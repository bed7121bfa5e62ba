// The student tile policies, the period-safe step and the mirror rule of reflect padding.

#include "orvane/neural_cfa_launcher/neural_tile_policy.h"

#include "launcher/cfa_cells.h"
#include "launcher/mirror_reference.h"
#include "orvane/testing/error_of.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orvane {
namespace {

using neural_cfa::test::MirrorIndex;
using orvane::testing::ErrorOf;

TEST(StudentTilePolicy, BayerAndXTrans) {
  struct Case {
    const char* name;
    detail::NeuralTilePolicy policy;
    int input, output, step, pad, border, period;
  };
  // The sizes depend on each other. Input is output plus a border on both sides: 1024 + 2 * 31 =
  // 1086 and 1024 + 2 * 12 = 1048. The step is a multiple of the CFA period, 1020 = 170 * 6 for
  // X-Trans, and so is the pad: 32 for period 2, 12 for period 6.
  const Case cases[] = {
      {"bayer", detail::MakeBayerStudentTilePolicy(), 1086, 1024, 1024, 32, 31, 2},
      {"xtrans", detail::MakeXTransStudentTilePolicy(), 1048, 1024, 1020, 12, 12, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy.input_size, cv::Size(c.input, c.input)) << c.name;
    EXPECT_EQ(c.policy.output_size, cv::Size(c.output, c.output)) << c.name;
    EXPECT_EQ(c.policy.step, cv::Size(c.step, c.step)) << c.name;
    EXPECT_EQ(c.policy.pad, cv::Size(c.pad, c.pad)) << c.name;
    EXPECT_EQ(c.policy.border, c.border) << c.name;
    EXPECT_EQ(c.policy.cfa_period, c.period) << c.name;
    EXPECT_FALSE(c.policy.policy_flag) << c.name;
    EXPECT_EQ(c.input, c.output + 2 * c.border) << c.name;
  }
  const detail::NeuralTilePolicy empty;
  EXPECT_EQ(empty.input_size, cv::Size(0, 0));
  // The default period is 1, not 0, which StudentPeriodSafeStep refuses.
  EXPECT_EQ(empty.cfa_period, 1);
  EXPECT_EQ(empty.border, 0);
  EXPECT_FALSE(empty.policy_flag);
}

// The step is the owned edge rounded down to a multiple of the period: 1024 / 6 is 170, giving
// 1020. An edge shorter than the period would round to a step of 0 that makes no progress, so it
// is refused.
TEST(StudentPeriodSafeStep, StepsAndRefusals) {
  EXPECT_EQ(detail::StudentPeriodSafeStep(1024, 6), 1020);
  EXPECT_EQ(detail::StudentPeriodSafeStep(1024, 2), 1024);
  EXPECT_EQ(detail::StudentPeriodSafeStep(6, 6), 6);
  EXPECT_EQ(ErrorOf([] { detail::StudentPeriodSafeStep(5, 6); }),
            "StudentPeriodSafeStep: owned edge smaller than CFA period");
  // The edge 0 is also smaller than its period 2 but gets this message, so the sign checks have to
  // come before the size comparison.
  for (auto [edge, period] : {std::pair{0, 2}, {8, 0}, {-4, 2}, {8, -2}})
    EXPECT_EQ(ErrorOf([&] { detail::StudentPeriodSafeStep(edge, period); }),
              "StudentPeriodSafeStep: invalid owned edge or period")
        << edge << "," << period;
}

TEST(Reflect101, MirrorsWithoutRepeatingTheEdge) {
  struct Case {
    int v, n, want;
  };
  // Indices repeat with period 2 * (n - 1), and the upper half folds back. For n = 5 the period is
  // 8: -6 becomes 2, and 13 becomes 5, then 8 - 5 = 3. A length of 1 would give period 0 and is
  // answered with 0, as is length 0.
  const Case cases[] = {
      {-1, 5, 1}, {5, 5, 3},      {-6, 5, 2},   {13, 5, 3},     {0, 5, 0},      {4, 5, 4},
      {-1, 2, 1}, {2, 2, 0},      {3, 2, 1},    {-4, 2, 0},     {7, 1, 0},      {-3, 1, 0},
      {9, 0, 0},  {-32, 100, 32}, {-1, 100, 1}, {100, 100, 98}, {250, 100, 52},
  };
  for (const Case& c : cases) EXPECT_EQ(cfa_cells::Reflect101(c.v, c.n), c.want) << c.v << " in " << c.n;
}

// Origins at the ends of the int range, and an origin plus a tile offset past INT_MAX: each
// folds at once by the period (a fold-by-fold loop never ends at INT_MIN, whose negation
// overflows, and takes ~v / 2n rounds elsewhere).
TEST(Reflect101, FoldsCoordinatesAtTheEndsOfTheIntRange) {
  constexpr std::int64_t kMin = std::numeric_limits<int>::min();
  constexpr std::int64_t kMax = std::numeric_limits<int>::max();
  struct Case {
    std::int64_t v;
    int n, want;
  };
  // For INT_MIN and n = 1086 the period is 2170; the remainder is -1738, and adding the period
  // gives 432. With n = INT_MAX the period is 4294967292, which no longer fits an int, so the fold
  // needs 64-bit arithmetic.
  const Case cases[] = {
      {kMin, 2, 0},
      {kMin, 5, 0},
      {kMin, 100, 2},
      {kMin, 1086, 432},
      {kMin, static_cast<int>(kMax), 2147483644},
      {kMin + 1, static_cast<int>(kMax), 2147483645},
      {kMax, 5, 1},
      {kMax, static_cast<int>(kMax), 2147483645},
      {kMax + 1085, 1086, 652},  // the last pixel of a 1086 tile at INT_MAX, had it been let through
      {kMax + 1085, static_cast<int>(kMax), 2147482560},
      {-1000000007, 37, 1},
      {1999999999, 3, 1},
  };
  // The reference is held to the same literal values, because the sweep below compares the two
  // functions with each other and would miss an error they share.
  for (const Case& c : cases) {
    EXPECT_EQ(cfa_cells::Reflect101(c.v, c.n), c.want) << c.v << " in " << c.n;
    EXPECT_EQ(MirrorIndex(c.v, c.n), c.want) << c.v << " in " << c.n << " (reference)";
  }
  // A sweep of large origins and tile offsets against the reference.
  for (const std::int64_t origin :
       {kMin, kMin + 1, kMin + 1085, std::int64_t{-1073741824}, std::int64_t{1073741823}, kMax - 1085, kMax})
    for (const int n : {2, 3, 7, 1086, 1048, 65535})
      for (const int offset : {0, 1, 31, 1085})
        ASSERT_EQ(cfa_cells::Reflect101(origin + offset, n), MirrorIndex(origin + offset, n))
            << origin << " + " << offset << " in " << n;
}

TEST(SpanFitsInt, LastCoordinateMustBeAnInt) {
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  struct Case {
    int origin, extent;
    bool fits;
  };
  // The test is on origin + extent - 1: INT_MAX - 1085 with extent 1086 ends on INT_MAX and fits,
  // one further does not. An extent of 0 fits.
  const Case cases[] = {
      {kMin, 1086, true},         {kMax, 1, true}, {kMax, 2, false}, {kMax - 1085, 1086, true},
      {kMax - 1084, 1086, false}, {0, kMax, true}, {2, kMax, false}, {-5, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cfa_cells::SpanFitsInt(c.origin, c.extent), c.fits) << c.origin << " + " << c.extent;
}

}  // namespace
}  // namespace orvane
