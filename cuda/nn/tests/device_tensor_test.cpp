// DeviceTensor views, Conv2dParams defaults and SafetensorsTensor sizes.
#include <orvane/cuda/nn/conv2d_params.h>
#include <orvane/cuda/nn/device_tensor.h>
#include <orvane/nn/safetensors_tensor.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using orvane::cuda::nn::DeviceTensor;

// Builds a view with chosen strides over a null pointer, which is enough for checks that look at
// shape and strides alone. The list of strides should match the shape in length, since a shorter
// one leaves row-major values in the remaining dimensions.
DeviceTensor WithStrides(std::initializer_list<std::int64_t> shape, std::initializer_list<std::int64_t> strides) {
  DeviceTensor t = DeviceTensor::Contiguous(nullptr, shape);
  int i = 0;
  for (std::int64_t s : strides) t.strides[i++] = s;
  return t;
}

TEST(DeviceTensorTest, DefaultIsNullRankZeroAndAllZeroExtents) {
  const DeviceTensor t;
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.rank, 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(t.shape[i], 0);
    EXPECT_EQ(t.strides[i], 0);
  }
  // Rank 0 counts as no elements, not as the single element that an empty product would suggest.
  EXPECT_EQ(t.Numel(), 0);
  EXPECT_TRUE(t.IsContiguous());
}

TEST(DeviceTensorTest, ContiguousBuildsRowMajorStrides) {
  float marker = 0.0f;
  const DeviceTensor t = DeviceTensor::Contiguous(&marker, {2, 3, 4, 5});
  EXPECT_EQ(t.data, &marker);
  EXPECT_EQ(t.rank, 4);
  // A stride is the product of the extents to its right: 3 * 4 * 5 = 60, 4 * 5 = 20, 5 and 1.
  // Dimensions past the rank stay zero.
  const std::int64_t strides[] = {60, 20, 5, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.strides[i], strides[i]) << i;
  EXPECT_EQ(t.shape[4], 0);
  EXPECT_EQ(t.strides[4], 0);
  EXPECT_EQ(t.Numel(), 120);
  EXPECT_TRUE(t.IsContiguous());
}

TEST(DeviceTensorTest, RankOutsideZeroToEightThrows) {
  // Nine entries, so that the rejected rank of 9 still has an extent behind each dimension.
  const std::int64_t shape[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int rank : {9, -1}) {
    try {
      DeviceTensor::Contiguous(nullptr, shape, rank);
      FAIL() << rank;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "DeviceTensor: rank out of range");
    }
  }
  EXPECT_EQ(DeviceTensor::Contiguous(nullptr, shape, 0).Numel(), 0);
  // Eight dimensions are the most a view can hold, and eight extents of 1 make one element.
  EXPECT_EQ(DeviceTensor::Contiguous(nullptr, shape, 8).Numel(), 1);
}

TEST(DeviceTensorTest, ContiguityRules) {
  struct Case {
    const char* what;
    DeviceTensor tensor;
    bool contiguous;
  };
  // The walk runs from the innermost dimension outwards. In the first row stride 1 fits the extent
  // 5, then the extent 0 stops the check, so the odd strides 3, 7 and 999 don't matter. In the
  // padded row the outer stride would have to be 4, not 5.
  const Case cases[] = {
      {"empty dimension ends the walk", WithStrides({2, 3, 0, 5}, {999, 7, 3, 1}), true},
      {"extent 1 may have any stride", WithStrides({1, 4}, {99, 1}), true},
      {"padded rows", WithStrides({2, 4}, {5, 1}), false},
      {"transposed", WithStrides({2, 3}, {1, 2}), false},
      {"inner stride not 1", WithStrides({4}, {2}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tensor.IsContiguous(), c.contiguous) << c.what;
}

TEST(DeviceTensorTest, NegativeExtentThrowsFromNumel) {
  DeviceTensor t = DeviceTensor::Contiguous(nullptr, {2, 3});
  // Set after construction, so that the error comes from Numel itself.
  t.shape[1] = -1;
  // The inner catch checks the text and rethrows, so EXPECT_THROW can check the type and also
  // notice when nothing is thrown.
  EXPECT_THROW(
      {
        try {
          t.Numel();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "DeviceTensor: negative shape dimension");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Conv2dParamsTest, DefaultsDescribeAnIdentityShapedConvolution) {
  // Zero channels and a null weight mean that defaults alone don't describe a runnable
  // convolution; kernel, stride, dilation and groups of 1 are neutral.
  const orvane::cuda::nn::Conv2dParams p;
  EXPECT_EQ(p.in_channels, 0);
  EXPECT_EQ(p.out_channels, 0);
  EXPECT_EQ(p.kernel_h, 1);
  EXPECT_EQ(p.kernel_w, 1);
  EXPECT_EQ(p.stride_h, 1);
  EXPECT_EQ(p.stride_w, 1);
  EXPECT_EQ(p.pad_h, 0);
  EXPECT_EQ(p.pad_w, 0);
  EXPECT_EQ(p.dilation, 1);
  EXPECT_EQ(p.groups, 1);
  EXPECT_EQ(p.weight, nullptr);
  EXPECT_EQ(p.bias, nullptr);
}

TEST(SafetensorsTensorTest, NumelIsZeroWithoutDimensionsAndThrowsOnNegativeExtent) {
  orvane::nn::SafetensorsTensor t;
  t.name = "conv.weight";
  EXPECT_EQ(t.numel(), 0u);
  t.shape = {2, 3, 4};
  EXPECT_EQ(t.numel(), 24u);
  // The tensor was named above because the message has to say which tensor is at fault.
  t.shape = {2, -3};
  try {
    t.numel();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SafetensorsTensor: negative shape dimension in conv.weight");
  }
}

}  // namespace
