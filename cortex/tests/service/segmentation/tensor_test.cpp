/*
 * Checks the Tensor invariant that the number of values equals the product of the shape's
 * dimensions, and the text form of shapes that the error messages use. Tensor::make refuses data
 * that breaks the invariant, while Tensor::zeros derives the count from the shape and so cannot
 * break it.
 */
#include "service/segmentation/tensor.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::segmentation {
namespace {

TEST(Tensor, MakeRefusesAValueCountThatDiffersFromTheShape) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::size_t values;
    const char* message;
  };
  const std::vector<Case> cases{
      {{1, 3, 2}, 5, "tensor shape [1, 3, 2] needs 6 values, got 5"},
      {{1, 3, 2}, 7, "tensor shape [1, 3, 2] needs 6 values, got 7"},
      {{}, 0, "tensor shape [] needs 1 values, got 0"},
      {{4, 0}, 1, "tensor shape [4, 0] needs 0 values, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The values themselves do not matter here, only how many there are, both too few and too
    // many.
    auto tensor = Tensor::make(c.shape, std::vector<float>(c.values, 1.0F));
    ASSERT_FALSE(tensor.ok());
    EXPECT_EQ(tensor.error().message, c.message);
  }
}

TEST(Tensor, MakeKeepsShapeAndValues) {
  auto scalar = Tensor::make({}, {2.5F});
  ASSERT_TRUE(scalar.ok());
  EXPECT_TRUE(scalar->shape().empty());
  EXPECT_EQ(scalar->data(), std::vector<float>{2.5F});

  auto matrix = Tensor::make({2, 2}, {1, 2, 3, 4});
  ASSERT_TRUE(matrix.ok());
  EXPECT_EQ(matrix->shape(), (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(matrix->data(), (std::vector<float>{1, 2, 3, 4}));
  const Tensor copy = matrix->clone();
  EXPECT_EQ(copy.data(), matrix->data());
}

TEST(Tensor, ZerosHoldsOneZeroPerElement) {
  const Tensor zeros = Tensor::zeros({1, 3, 4});
  EXPECT_EQ(zeros.shape(), (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(zeros.data(), std::vector<float>(12, 0.0F));
  // An empty shape still yields one element, in line with the scalar rule of Tensor::make.
  EXPECT_EQ(Tensor::zeros({}).data().size(), 1u);
}

TEST(Tensor, ShapesAreWrittenAsBracketedLists) {
  EXPECT_EQ(shape_text(std::vector<std::uint64_t>{1, 3, 1024, 1024}), "[1, 3, 1024, 1024]");
  EXPECT_EQ(shape_text(std::vector<std::uint64_t>{7}), "[7]");
  EXPECT_EQ(shape_text(std::vector<std::uint64_t>{}), "[]");
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
