// The student tile policies, the period-safe step and the mirror rule of reflect padding.

#include "orvane/neural_cfa_launcher/neural_tile_policy.h"

#include "launcher/cfa_cells.h"
#include "support/error_text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using neural_cfa::test::ErrorOf;

TEST(StudentTilePolicy, BayerAndXTrans) {
  struct Case {
    const char* name;
    detail::NeuralTilePolicy policy;
    int input, output, step, pad, border, period;
  };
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
  EXPECT_EQ(empty.cfa_period, 1);
  EXPECT_EQ(empty.border, 0);
  EXPECT_FALSE(empty.policy_flag);
}

TEST(StudentPeriodSafeStep, StepsAndRefusals) {
  EXPECT_EQ(detail::StudentPeriodSafeStep(1024, 6), 1020);
  EXPECT_EQ(detail::StudentPeriodSafeStep(1024, 2), 1024);
  EXPECT_EQ(detail::StudentPeriodSafeStep(6, 6), 6);
  EXPECT_EQ(ErrorOf([] { detail::StudentPeriodSafeStep(5, 6); }),
            "StudentPeriodSafeStep: owned edge smaller than CFA period");
  for (auto [edge, period] : {std::pair{0, 2}, {8, 0}, {-4, 2}, {8, -2}})
    EXPECT_EQ(ErrorOf([&] { detail::StudentPeriodSafeStep(edge, period); }),
              "StudentPeriodSafeStep: invalid owned edge or period")
        << edge << "," << period;
}

TEST(Reflect101, MirrorsWithoutRepeatingTheEdge) {
  struct Case {
    int v, n, want;
  };
  const Case cases[] = {
      {-1, 5, 1}, {5, 5, 3},  {-6, 5, 2},  {13, 5, 3}, {0, 5, 0},  {4, 5, 4},
      {-1, 2, 1}, {2, 2, 0},  {3, 2, 1},   {-4, 2, 0}, {7, 1, 0},  {-3, 1, 0},
      {9, 0, 0},  {-32, 100, 32}, {-1, 100, 1}, {100, 100, 98}, {250, 100, 52},
  };
  for (const Case& c : cases) EXPECT_EQ(cfa_cells::Reflect101(c.v, c.n), c.want) << c.v << " in " << c.n;
}

}  // namespace
}  // namespace orvane
