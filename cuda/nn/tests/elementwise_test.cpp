// ReLU and multiplication: validation texts, the float4 / scalar / tail / strided / pitched
// choice as launched, results against element-by-element references, and launch failures.
#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/nn/elementwise.h>

#include "orvane/testing/error_of.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using gpukernelkit_test::FakeDevice;
using gpukernelkit_test::Pattern;
using orvane::cuda::nn::DeviceTensor;
using orvane::fake_cuda::LaunchedKernelNames;
using orvane::fake_cuda::Launches;
using orvane::testing::ErrorOf;
using Names = std::vector<std::string>;

float ReluRef(float x) { return x > 0.0f ? x : 0.0f; }  // NaN > 0 is false: NaN gives 0

// Results are never NaN, because the scalar version maps NaN to 0; that is what lets the tests
// compare whole vectors with plain equality.
std::vector<float> ReluRef(const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = ReluRef(in[i]);
  return out;
}

class ElementwiseTest : public ::testing::Test {
 protected:
  FakeDevice device_;
};

// Ten floats split into two float4 elements and a tail of two. The NaN at index 3 falls to the
// vector kernel and the 3.0f at index 9 to the tail, so both kernels have a telling value to
// handle.
TEST_F(ElementwiseTest, ReluOfTenAlignedFloatsRunsFloat4OnEightAndATailOnTwo) {
  std::vector<float> host = Pattern(10);
  host[3] = std::numeric_limits<float>::quiet_NaN();
  host[9] = 3.0f;
  const float* in = device_.Upload(host);
  float* out = device_.Alloc(10);

  orvane::cuda::nn::Relu(in, out, 10, nullptr);

  EXPECT_EQ(LaunchedKernelNames(), (Names{"ReluFloat4Kernel", "ReluScalarKernel"}));
  const auto launches = Launches();
  // Two float4 elements and two single floats both fit in one block, hence a grid of 1 for either
  // launch.
  EXPECT_EQ(launches[0].grid.x, 1u);
  EXPECT_EQ(launches[1].grid.x, 1u);
  EXPECT_EQ(launches[1].block.x, 256u);
  const std::vector<float> result = FakeDevice::Download(out, 10);
  EXPECT_EQ(result, ReluRef(host));
  EXPECT_EQ(result[3], 0.0f);
  EXPECT_EQ(result[9], 3.0f);
}

// The float4 kernel needs at least four elements and 16-byte aligned pointers; otherwise the
// scalar kernel handles the entire range in one launch, without a separate tail.
TEST_F(ElementwiseTest, ContiguousPathChoice) {
  struct Case {
    const char* what;
    std::int64_t n;
    int misalign_in;  // floats
    Names kernels;
  };
  // The last case has 1048581 float4 elements plus one float. At 256 threads a block, 4096 blocks
  // give 1048576 threads, five fewer than the elements, so the kernel gives correct results only
  // if some threads handle more than one element.
  const Case cases[] = {
      {"multiple of four", 16, 0, {"ReluFloat4Kernel"}},
      {"fewer than four", 3, 0, {"ReluScalarKernel"}},
      {"input off by one float", 10, 1, {"ReluScalarKernel"}},
      {"one past the grid cap", 4 * (4096 * 256 + 5) + 1, 0, {"ReluFloat4Kernel", "ReluScalarKernel"}},
  };
  for (const Case& c : cases) {
    // Keeps the launches of the previous case out of this comparison.
    orvane::fake_cuda::ClearCalls();
    // The host data is longer by the offset, so that the shifted pointer still has n floats behind
    // it.
    const std::vector<float> host = Pattern(static_cast<std::size_t>(c.n + c.misalign_in));
    const float* in = device_.Upload(host) + c.misalign_in;
    float* out = device_.Alloc(static_cast<std::size_t>(c.n));
    orvane::cuda::nn::Relu(in, out, c.n, nullptr);
    EXPECT_EQ(LaunchedKernelNames(), c.kernels) << c.what;
    const std::vector<float> expected = ReluRef(std::vector<float>(host.begin() + c.misalign_in, host.end()));
    EXPECT_EQ(FakeDevice::Download(out, static_cast<std::size_t>(c.n)), expected) << c.what;
  }
  // After the loop the records belong to the last case, whose first launch is the float4 kernel
  // that would exceed the cap.
  EXPECT_LE(Launches().front().grid.x, 4096u);
}

// In-place calls report under the same name as the plain ones, so their texts don't tell the two
// apart.
TEST_F(ElementwiseTest, PointerValidationTexts) {
  float* p = device_.Alloc(4);
  struct Case {
    std::function<void()> call;
    const char* error;
  };
  const Case cases[] = {
      {[&] { orvane::cuda::nn::Relu(p, p, -1, nullptr); }, "Relu: negative element count"},
      {[&] { orvane::cuda::nn::Relu(nullptr, p, 4, nullptr); }, "Relu: null device pointer"},
      {[&] { orvane::cuda::nn::ReluInplace(nullptr, 4, nullptr); }, "Relu: null device pointer"},
      {[&] { orvane::cuda::nn::Mul(p, p, p, -2, nullptr); }, "Mul: negative element count"},
      {[&] { orvane::cuda::nn::Mul(p, nullptr, p, 4, nullptr); }, "Mul: null device pointer"},
      {[&] { orvane::cuda::nn::MulInplace(p, nullptr, 4, nullptr); }, "Mul: null device pointer"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.call), c.error);
  // A count of zero returns before the pointer check, which makes null pointers acceptable for
  // empty input.
  orvane::cuda::nn::Relu(nullptr, nullptr, 0, nullptr);  // nothing to do, nothing checked
  orvane::cuda::nn::Mul(nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_TRUE(Launches().empty());
}

TEST_F(ElementwiseTest, TensorValidationTexts) {
  DeviceTensor a = device_.Tensor(Pattern(6), {2, 3});
  // Same rank and same six elements as a, so comparing element counts wouldn't catch it; the
  // extents themselves have to be compared. The next tensor has the same six elements too but
  // differs in rank.
  DeviceTensor t32 = device_.Tensor(Pattern(6), {3, 2});
  DeviceTensor r3 = device_.Tensor(Pattern(6), {1, 2, 3});
  DeviceTensor null_tensor = DeviceTensor::Contiguous(nullptr, {2, 3});
  struct Case {
    std::function<void()> call;
    const char* error;
  };
  const Case cases[] = {
      {[&] { orvane::cuda::nn::Relu(null_tensor, a, nullptr); }, "Relu: null DeviceTensor data"},
      {[&] { orvane::cuda::nn::ReluInplace(null_tensor, nullptr); }, "Relu: null DeviceTensor data"},
      {[&] { orvane::cuda::nn::Relu(a, r3, nullptr); }, "Relu: input/output rank mismatch"},
      {[&] { orvane::cuda::nn::Relu(a, t32, nullptr); }, "Relu: input/output shape mismatch"},
      {[&] { orvane::cuda::nn::Mul(a, null_tensor, a, nullptr); }, "Mul: null DeviceTensor data"},
      {[&] { orvane::cuda::nn::Mul(a, t32, a, nullptr); }, "Mul: shape mismatch"},
      {[&] { orvane::cuda::nn::Mul(a, r3, a, nullptr); }, "Mul: rank mismatch"},
      {[&] { orvane::cuda::nn::Mul(a, a, t32, nullptr); }, "Mul: shape mismatch"},
      {[&] { orvane::cuda::nn::MulInplace(a, r3, nullptr); }, "Mul: rank mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.call), c.error);
  // All these calls must throw before a kernel is launched.
  EXPECT_TRUE(Launches().empty());
}

TEST_F(ElementwiseTest, EmptyTensorsLaunchNothing) {
  DeviceTensor a = device_.Tensor(Pattern(1), {1});
  // The data pointer stays valid while the extent becomes zero, so the call gets past the null
  // check and it is the empty shape that stops it.
  a.shape[0] = 0;
  orvane::cuda::nn::Relu(a, a, nullptr);
  orvane::cuda::nn::Mul(a, a, a, nullptr);
  EXPECT_TRUE(Launches().empty());
}

TEST_F(ElementwiseTest, StridedReluInplaceTouchesOnlyTheAddressedElements) {
  const std::vector<float> host = Pattern(16);
  DeviceTensor t = device_.Tensor(host, {2, 8});
  // Shrinking the extent without touching the strides leaves gaps: elements 4 to 7 and 12 to 15 of
  // the buffer no longer belong to the view.
  t.shape[1] = 4;  // [2, 4] with strides [8, 1]
  ASSERT_FALSE(t.IsContiguous());

  orvane::cuda::nn::ReluInplace(t, nullptr);

  EXPECT_EQ(LaunchedKernelNames(), (Names{"ReluStridedKernel"}));
  // Starts from the original data, so the gaps are expected to keep their values, negative ones
  // included.
  std::vector<float> expected = host;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c) expected[r * 8 + c] = ReluRef(host[r * 8 + c]);
  // Reads all 16 floats of the buffer through the raw pointer, since the view itself would leave
  // out the gaps.
  EXPECT_EQ(FakeDevice::Download(t.data, 16), expected);
}

TEST_F(ElementwiseTest, StridedMulReadsEachOperandThroughItsStrides) {
  // a is [3, 4] dense, b is the transpose view of a dense [4, 3], out dense.
  const std::vector<float> ha = Pattern(12, 0.3f), hb = Pattern(12, 0.7f, 1.0f);
  DeviceTensor a = device_.Tensor(ha, {3, 4});
  DeviceTensor b = device_.Tensor(hb, {4, 3});
  // Swapping extents and strides together transposes the view without moving data: b becomes [3,
  // 4] with strides [1, 3]. Element (1, 2) is then at 1 * 1 + 2 * 3 = 7, which is hb[c * 3 + r] in
  // the reference below.
  std::swap(b.shape[0], b.shape[1]);
  std::swap(b.strides[0], b.strides[1]);
  DeviceTensor out = device_.Empty({3, 4});

  orvane::cuda::nn::Mul(a, b, out, nullptr);

  // A single non-contiguous operand is enough to send the whole operation to the strided kernel,
  // although a and out are dense.
  EXPECT_EQ(LaunchedKernelNames(), (Names{"MulStridedKernel"}));
  std::vector<float> expected(12);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) expected[r * 4 + c] = ha[r * 4 + c] * hb[c * 3 + r];
  EXPECT_EQ(FakeDevice::Download(out), expected);
}

// Seven elements make one float4 and a tail of three, for either call.
TEST_F(ElementwiseTest, ContiguousMulAndMulInplaceWithTail) {
  const std::vector<float> ha = Pattern(7, 0.3f), hb = Pattern(7, 0.9f, 2.0f);
  DeviceTensor a = device_.Tensor(ha, {7});
  DeviceTensor b = device_.Tensor(hb, {7});
  DeviceTensor out = device_.Empty({7});
  orvane::cuda::nn::Mul(a, b, out, nullptr);
  // Has to come after Mul, because it overwrites a with the product and Mul still needs the
  // original values.
  orvane::cuda::nn::MulInplace(a, b, nullptr);
  EXPECT_EQ(LaunchedKernelNames(), (Names{"MulFloat4Kernel", "MulScalarKernel", "MulFloat4Kernel", "MulScalarKernel"}));
  std::vector<float> expected(7);
  for (int i = 0; i < 7; ++i) expected[i] = ha[i] * hb[i];
  EXPECT_EQ(FakeDevice::Download(out), expected);
  EXPECT_EQ(FakeDevice::Download(a), expected);
}

TEST_F(ElementwiseTest, LaunchFailuresThrowTheLaunchText) {
  float* p = device_.Upload(Pattern(10));
  DeviceTensor strided = DeviceTensor::Contiguous(p, {2, 5});
  // The strides stay [5, 1] while the rows shrink to two elements, which forces the strided
  // kernels in the last two cases.
  strided.shape[1] = 2;
  struct Case {
    const char* kernel;
    std::function<void()> call;
    const char* error;
  };
  // The text says tail launch when the scalar kernel finishes what a float4 launch began, as with
  // 10 or 9 elements, and plain launch when it runs alone, as with 3. Mul of 8 elements has no
  // tail at all.
  const Case cases[] = {
      {"ReluFloat4Kernel", [&] { orvane::cuda::nn::Relu(p, p, 10, nullptr); },
       "ReluFloat4Kernel launch: too many resources requested for launch"},
      {"ReluScalarKernel", [&] { orvane::cuda::nn::Relu(p, p, 10, nullptr); },
       "ReluScalarKernel tail launch: too many resources requested for launch"},
      {"ReluScalarKernel", [&] { orvane::cuda::nn::Relu(p, p, 3, nullptr); },
       "ReluScalarKernel launch: too many resources requested for launch"},
      {"MulFloat4Kernel", [&] { orvane::cuda::nn::Mul(p, p, p, 8, nullptr); },
       "MulFloat4Kernel launch: too many resources requested for launch"},
      {"MulScalarKernel", [&] { orvane::cuda::nn::Mul(p, p, p, 9, nullptr); },
       "MulScalarKernel tail launch: too many resources requested for launch"},
      {"ReluStridedKernel", [&] { orvane::cuda::nn::ReluInplace(strided, nullptr); },
       "ReluStridedKernel launch: too many resources requested for launch"},
      {"MulStridedKernel", [&] { orvane::cuda::nn::MulInplace(strided, strided, nullptr); },
       "MulStridedKernel launch: too many resources requested for launch"},
  };
  for (const Case& c : cases) {
    // The failure is armed by kernel name, so in the tail cases the float4 launch before it still
    // succeeds and writes to p. The test therefore compares texts and not contents.
    orvane::fake_cuda::FailCall(c.kernel, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(ErrorOf(c.call), c.error);
  }
}

// Reuses the fixture under another suite name, which groups the GpuMat overloads apart in the test
// output.
class ReluGpuMatTest : public ElementwiseTest {};

TEST_F(ReluGpuMatTest, EmptyInputReleasesTheOutput) {
  cv::cuda::GpuMat out;
  orvane::cuda::CreateGpuMat(out, 2, 2, CV_32F, nullptr, "test");
  const std::size_t live = orvane::fake_cuda::LiveAllocationCount();
  // An empty input has to free what the output held before, not leave stale data in it; the live
  // count drops by exactly that one allocation.
  orvane::cuda::nn::Relu(cv::cuda::GpuMat(), out, nullptr);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(orvane::fake_cuda::LiveAllocationCount(), live - 1);
}

TEST_F(ReluGpuMatTest, OnlyFloatMatricesAreAccepted) {
  float* p = device_.Alloc(4);
  // Two rows of 8 bytes take up just the four floats allocated, so the element type is the one
  // thing wrong with this matrix.
  cv::cuda::GpuMat bytes(2, 8, CV_8U, p, 8);
  cv::cuda::GpuMat out;
  EXPECT_EQ(ErrorOf([&] { orvane::cuda::nn::Relu(bytes, out, nullptr); }), "Relu(GpuMat): only CV_32F is supported");
}

TEST_F(ReluGpuMatTest, CreatedOutputIsPitchedSoThePitchedKernelRuns) {
  // A row has 5 * 3 = 15 floats, because the kernel treats channels as further elements of the
  // row.
  const int rows = 3, cols = 5, channels = 3, width = cols * channels;
  const std::vector<float> host = Pattern(static_cast<std::size_t>(rows * width));
  // The input is dense, with a step of 60 bytes.
  cv::cuda::GpuMat in(rows, cols, CV_32FC3, device_.Upload(host), width * sizeof(float));
  cv::cuda::GpuMat out;

  orvane::cuda::nn::Relu(in, out, nullptr);

  ASSERT_EQ(out.rows, rows);
  ASSERT_EQ(out.type(), CV_32FC3);
  // The pitched path depends on this: the allocated step is wider than the 60 bytes of a row. If
  // the output were continuous, the kernel name below would not be the one to expect.
  ASSERT_FALSE(out.isContinuous());
  EXPECT_EQ(LaunchedKernelNames(), (Names{"ReluPitched2DKernel"}));
  const auto launch = Launches().back();
  // One block of 32 by 8 threads covers the 15 by 3 elements.
  EXPECT_EQ(launch.grid.x, 1u);
  EXPECT_EQ(launch.grid.y, 1u);
  EXPECT_EQ(launch.block.x, 32u);
  EXPECT_EQ(launch.block.y, 8u);
  std::vector<float> result(host.size());
  // Copies row by row from the pitched matrix into a packed vector, leaving out the padding bytes,
  // so the result can be compared with the dense reference.
  ASSERT_EQ(cudaMemcpy2D(result.data(), width * sizeof(float), out.data, out.step, width * sizeof(float), rows,
                         cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(result, ReluRef(host));
  // The output was allocated inside Relu, so the test has to hand it back itself.
  orvane::cuda::ReleaseGpuMat(out, nullptr);
}

TEST_F(ReluGpuMatTest, ContinuousMatricesInPlaceTakeTheContiguousPath) {
  const std::vector<float> host = Pattern(2 * 6);
  // Two rows of 3 two-channel pixels with a step of 24 bytes have no padding, so the matrix is one
  // run of 12 floats, which is three float4 elements and no tail.
  cv::cuda::GpuMat m(2, 3, CV_32FC2, device_.Upload(host), 6 * sizeof(float));
  ASSERT_TRUE(m.isContinuous());
  orvane::cuda::nn::ReluInplace(m, nullptr);
  EXPECT_EQ(LaunchedKernelNames(), (Names{"ReluFloat4Kernel"}));
  EXPECT_EQ(FakeDevice::Download(reinterpret_cast<float*>(m.data), host.size()), ReluRef(host));
}

}  // namespace
