// Channel concatenation, slicing and splitting: validation texts in order, the copy or kernel
// chosen, and results against index-by-index references.
#include <orvane/cuda/nn/layout_ops.h>

#include "orvane/testing/error_of.h"
#include "support/error_cases.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using gpukernelkit_test::ExpectErrors;
using gpukernelkit_test::FakeDevice;
using gpukernelkit_test::Pattern;
using orvane::cuda::nn::DeviceTensor;
using orvane::fake_cuda::LaunchedKernelNames;
using orvane::testing::ErrorOf;
using Names = std::vector<std::string>;

// Element (n, c, y, x) of a host copy of a tensor read through its strides.
float At(const std::vector<float>& base, const DeviceTensor& t, const float* base_ptr, int n, int c, int y, int x) {
  // Strides count floats, and the offset starts from where the view begins inside the uploaded
  // buffer. For channels 1..2 viewed in a {2, 4, 3, 4} tensor, data sits 12 elements past base_ptr
  // and the strides stay {48, 12, 4, 1}, so element (1, 0, 0, 0) is read at 12 + 48 = 60. base
  // must therefore be the host copy of the whole buffer at base_ptr, not of the view alone.
  const std::int64_t offset =
      (t.data - base_ptr) + n * t.strides[0] + c * t.strides[1] + y * t.strides[2] + x * t.strides[3];
  return base[static_cast<std::size_t>(offset)];
}

class ChannelOpsTest : public ::testing::Test {
 protected:
  FakeDevice device_;
};

// The shared tensors fit together as 1 + 2 = 3 channels, and each case swaps in the tensors that
// trip one check. Some replacements break a later rule too: null4 passed as b has one channel
// where two are due, yet the null-data text is expected, which pins the order of the checks.
TEST_F(ChannelOpsTest, ConcatValidationInOrder) {
  DeviceTensor a = device_.Tensor(Pattern(24), {2, 1, 3, 4});
  DeviceTensor b = device_.Tensor(Pattern(48), {2, 2, 3, 4});
  DeviceTensor out = device_.Empty({2, 3, 3, 4});
  DeviceTensor rank3 = DeviceTensor::Contiguous(a.data, {2, 3, 4});
  DeviceTensor null4 = DeviceTensor::Contiguous(nullptr, {2, 1, 3, 4});
  DeviceTensor b_other_batch = device_.Empty({1, 2, 3, 4});
  DeviceTensor b_other_width = device_.Empty({2, 2, 3, 5});
  DeviceTensor out_wrong = device_.Empty({2, 4, 3, 4});
  // Copying a DeviceTensor copies the description and keeps the data pointer, so out_strided still
  // has a valid buffer and shape. Only the channel stride is off: 99 in place of 3 · 4 = 12.
  DeviceTensor out_strided = out;
  out_strided.strides[1] = 99;
  // Three tensors change together so that the sum rule still holds: -1 + 4 = 3. With a alone
  // negative, the output-shape check would answer first and the negative-dimension check would not
  // be reached.
  DeviceTensor a_negative = a, b_negative = b, out_negative = out;
  a_negative.shape[1] = -1;
  b_negative.shape[1] = 4;
  out_negative.shape[1] = 3;
  ExpectErrors({
      {"ConcatChannels: a must be rank-4 NCHW", [&] { ConcatChannels(rank3, b, out, nullptr); }},
      {"ConcatChannels: a has null data", [&] { ConcatChannels(null4, b, out, nullptr); }},
      {"ConcatChannels: b must be rank-4 NCHW", [&] { ConcatChannels(a, rank3, out, nullptr); }},
      {"ConcatChannels: b has null data", [&] { ConcatChannels(a, null4, out, nullptr); }},
      {"ConcatChannels: out must be rank-4 NCHW", [&] { ConcatChannels(a, b, rank3, nullptr); }},
      {"ConcatChannels: out has null data", [&] { ConcatChannels(a, b, null4, nullptr); }},
      {"ConcatChannels: output must be contiguous NCHW", [&] { ConcatChannels(a, b, out_strided, nullptr); }},
      {"ConcatChannels: batch size mismatch", [&] { ConcatChannels(a, b_other_batch, out, nullptr); }},
      {"ConcatChannels: spatial size mismatch", [&] { ConcatChannels(a, b_other_width, out, nullptr); }},
      {"ConcatChannels: output shape must be [N, Ca+Cb, H, W]", [&] { ConcatChannels(a, b, out_wrong, nullptr); }},
      {"ConcatChannels: negative dimensions", [&] { ConcatChannels(a_negative, b_negative, out_negative, nullptr); }},
  });
  // Rejection has to happen before any launch, so the record is still empty after all the failing
  // calls.
  EXPECT_TRUE(LaunchedKernelNames().empty());
}

TEST_F(ChannelOpsTest, ConcatPicksTheContiguousOrStridedKernel) {
  const std::vector<float> ha = Pattern(2 * 4 * 3 * 4, 0.3f), hb = Pattern(2 * 2 * 3 * 4, 0.7f, 1.0f);
  DeviceTensor a_full = device_.Tensor(ha, {2, 4, 3, 4});
  DeviceTensor b = device_.Tensor(hb, {2, 2, 3, 4});
  for (bool strided : {false, true}) {
    // Clearing at the start of each pass keeps the first pass's launch out of the names compared
    // in the second.
    orvane::fake_cuda::ClearCalls();
    // The strided case takes channels 1..2 of a (a view that is not contiguous for N = 2).
    DeviceTensor a = strided ? SliceChannelsView(a_full, 1, 2) : a_full;
    // ca is 4 for the full tensor and 2 for the view, so the output has 6 channels in the first
    // pass and 4 in the second.
    const int ca = static_cast<int>(a.shape[1]);
    DeviceTensor out = device_.Empty({2, ca + 2, 3, 4});
    ConcatChannels(a, b, out, nullptr);
    EXPECT_EQ(LaunchedKernelNames(), (Names{strided ? "ConcatChannelsKernel" : "ConcatChannelsContiguousKernel"}));
    std::vector<float> expected;
    // The loops push values in N, C, Y, X order, which is the order of the contiguous output.
    // Channels below ca come from a, the rest from b at c - ca; in the strided pass output channel
    // 2 is channel 0 of b. For a the base pointer is a_full.data even when a is a view, because ha
    // mirrors the full tensor.
    for (int n = 0; n < 2; ++n)
      for (int c = 0; c < ca + 2; ++c)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x)
            expected.push_back(c < ca ? At(ha, a, a_full.data, n, c, y, x) : At(hb, b, b.data, n, c - ca, y, x));
    EXPECT_EQ(FakeDevice::Download(out), expected) << strided;
  }
}

// All three tensors share one non-null pointer and have height 0, and out gets 1 + 1 = 2 channels,
// so the null and shape checks have nothing to object to. The call must return without throwing,
// and with zero elements to write it must not launch.
TEST_F(ChannelOpsTest, ConcatIntoAnEmptyOutputLaunchesNothing) {
  DeviceTensor a = device_.Tensor(Pattern(1), {1, 1, 1, 1});
  DeviceTensor b = a, out = a;
  a.shape[2] = b.shape[2] = out.shape[2] = 0;
  out.shape[1] = 2;
  ConcatChannels(a, b, out, nullptr);
  EXPECT_TRUE(LaunchedKernelNames().empty());
}

TEST_F(ChannelOpsTest, SliceValidationInOrder) {
  DeviceTensor in = device_.Tensor(Pattern(4 * 6), {1, 4, 2, 3});
  DeviceTensor out = device_.Empty({1, 3, 2, 3});
  DeviceTensor null_out = DeviceTensor::Contiguous(nullptr, {1, 3, 2, 3});
  // The shape stays correct and only the row stride changes, from 3 to 4, so the contiguity check
  // is the one that answers.
  DeviceTensor strided_out = out;
  strided_out.strides[2] = 4;
  // in has 4 channels. Start 2 with count 3 ends at 5 and is refused, as are a negative start and
  // a negative count. The last case has a legal range of 2 channels but an output made for 3, so
  // it gets past the range check and fails on the output shape.
  ExpectErrors({
      {"SliceChannels: input must be rank-4 NCHW",
       [&] {
         SliceChannels(DeviceTensor::Contiguous(in.data, {4, 2, 3}), out, 0, 3, nullptr);
       }},
      {"SliceChannels: null data",
       [&] {
         SliceChannels(DeviceTensor::Contiguous(nullptr, {1, 4, 2, 3}), out, 0, 3, nullptr);
       }},
      {"SliceChannels: channel range out of bounds", [&] { SliceChannels(in, out, 2, 3, nullptr); }},
      {"SliceChannels: channel range out of bounds", [&] { SliceChannels(in, out, -1, 3, nullptr); }},
      {"SliceChannels: channel range out of bounds", [&] { SliceChannels(in, out, 0, -1, nullptr); }},
      {"SliceChannels: out must be rank-4 with valid data", [&] { SliceChannels(in, null_out, 0, 3, nullptr); }},
      {"SliceChannels: out must be contiguous", [&] { SliceChannels(in, strided_out, 0, 3, nullptr); }},
      {"SliceChannels: out shape must be [N, channel_count, H, W]", [&] { SliceChannels(in, out, 0, 2, nullptr); }},
  });
}

// For N = 1 the chosen channels form one unbroken run, so one copy does the job. For larger N the
// other channels lie between the runs, so each image needs its own copy: three for N = 3. A
// non-null stream selects cudaMemcpyAsync, a null one cudaMemcpy.
TEST_F(ChannelOpsTest, SliceCopiesWhenBothSidesAreContiguous) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  struct Case {
    int n;
    cudaStream_t stream;
    Names apis;
  };
  const Case cases[] = {
      {1, stream, {"cudaMemcpyAsync"}},
      {1, nullptr, {"cudaMemcpy"}},
      {3, stream, {"cudaMemcpyAsync", "cudaMemcpyAsync", "cudaMemcpyAsync"}},
  };
  for (const Case& c : cases) {
    const std::vector<float> host = Pattern(static_cast<std::size_t>(c.n) * 5 * 6);
    DeviceTensor in = device_.Tensor(host, {c.n, 5, 2, 3});
    DeviceTensor out = device_.Empty({c.n, 2, 2, 3});
    // Both tensors are set up before the clear, so the list read below holds just what
    // SliceChannels called. Comparing the whole list also shows that no kernel was launched in
    // place of a copy.
    orvane::fake_cuda::ClearCalls();
    SliceChannels(in, out, 3, 2, c.stream);
    Names apis;
    for (const auto& call : orvane::fake_cuda::Calls()) apis.push_back(call.api);
    EXPECT_EQ(apis, c.apis) << c.n;
    std::vector<float> expected;
    // A plane has 2 · 3 = 6 elements and the slice starts at channel 3 of 5. For image 1 that is
    // (1 · 5 + 3) · 6 = 48, and the two channels cover elements 48 to 59.
    for (int n = 0; n < c.n; ++n)
      for (int i = 0; i < 2 * 6; ++i) expected.push_back(host[static_cast<std::size_t>((n * 5 + 3) * 6 + i)]);
    EXPECT_EQ(FakeDevice::Download(out), expected) << c.n;
  }
  cudaStreamDestroy(stream);
}

// Four code paths, single image or batch and with or without a stream, each have their own prefix
// in the error text. The part after the colon is the runtime's description of the scripted error
// code.
TEST_F(ChannelOpsTest, SliceCopyFailuresCarryTheCopyName) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  DeviceTensor one = device_.Tensor(Pattern(4 * 6), {1, 4, 2, 3});
  DeviceTensor one_out = device_.Empty({1, 2, 2, 3});
  DeviceTensor two = device_.Tensor(Pattern(2 * 4 * 6), {2, 4, 2, 3});
  DeviceTensor two_out = device_.Empty({2, 2, 2, 3});
  struct Case {
    const char* api;
    std::function<void()> call;
    const char* error;
  };
  const Case cases[] = {
      {"cudaMemcpyAsync", [&] { SliceChannels(one, one_out, 1, 2, stream); },
       "SliceChannels D2D memcpyAsync: an illegal memory access was encountered"},
      {"cudaMemcpy", [&] { SliceChannels(one, one_out, 1, 2, nullptr); },
       "SliceChannels D2D memcpy: an illegal memory access was encountered"},
      {"cudaMemcpyAsync", [&] { SliceChannels(two, two_out, 1, 2, stream); },
       "SliceChannels batch D2D async: an illegal memory access was encountered"},
      {"cudaMemcpy", [&] { SliceChannels(two, two_out, 1, 2, nullptr); },
       "SliceChannels batch D2D: an illegal memory access was encountered"},
  };
  for (const Case& c : cases) {
    // The tensors already exist here, so the armed failure can only meet the copy that
    // SliceChannels makes.
    orvane::fake_cuda::FailCall(c.api, cudaErrorIllegalAddress);
    EXPECT_EQ(ErrorOf(c.call), c.error);
  }
  cudaStreamDestroy(stream);
}

TEST_F(ChannelOpsTest, SliceOfANonContiguousInputRunsTheKernel) {
  const std::vector<float> host = Pattern(2 * 6 * 2 * 3);
  DeviceTensor full = device_.Tensor(host, {2, 6, 2, 3});
  // Four channels of 6 elements would need a batch stride of 24 to be contiguous, but the view
  // keeps the 36 of the full tensor.
  DeviceTensor in = SliceChannelsView(full, 1, 4);  // not contiguous for N = 2
  DeviceTensor out = device_.Empty({2, 3, 2, 3});
  // The start is counted from the view. Channel 1 of the view is channel 2 of host, so three
  // channels from there are host channels 2 to 4, the range the reference loop walks.
  SliceChannels(in, out, 1, 3, nullptr);
  EXPECT_EQ(LaunchedKernelNames(), (Names{"SliceChannelsKernel"}));
  std::vector<float> expected;
  for (int n = 0; n < 2; ++n)
    for (int c = 2; c < 5; ++c)
      for (int i = 0; i < 6; ++i) expected.push_back(host[static_cast<std::size_t>((n * 6 + c) * 6 + i)]);
  EXPECT_EQ(FakeDevice::Download(out), expected);
}

// A view is a shifted pointer and a smaller channel count over the same memory. It stays valid
// only as long as the buffer of the input does, and a write to that memory shows through both.
TEST_F(ChannelOpsTest, SliceViewBorrowsTheInput) {
  DeviceTensor in = device_.Tensor(Pattern(2 * 5 * 12), {2, 5, 3, 4});
  const DeviceTensor view = SliceChannelsView(in, 2, 3);
  EXPECT_EQ(view.data, in.data + 2 * 12);
  EXPECT_EQ(view.shape[1], 3);
  // The unchanged strides are what breaks contiguity: the batch stride remains 5 · 12 = 60, while
  // three channels packed tightly would have 36.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(view.strides[i], in.strides[i]);
  EXPECT_FALSE(view.IsContiguous());
  // The first case slices an existing view. That is refused for a batch of 2 because the view is
  // no longer contiguous, so views cannot be stacked here. In the second, start 4 plus count 2
  // gives 6, past the 5 channels.
  ExpectErrors({
      {"SliceChannelsView: input must be contiguous NCHW (use SliceChannels to copy)",
       [&] { SliceChannelsView(view, 0, 1); }},
      {"SliceChannelsView: channel range out of bounds", [&] { SliceChannelsView(in, 4, 2); }},
      {"SliceChannelsView: input must be rank-4 NCHW",
       [&] {
         SliceChannelsView(DeviceTensor::Contiguous(in.data, {5, 12}), 0, 1);
       }},
      {"SliceChannelsView: null data",
       [&] {
         SliceChannelsView(DeviceTensor::Contiguous(nullptr, {2, 5, 3, 4}), 0, 1);
       }},
  });
  EXPECT_TRUE(orvane::fake_cuda::Launches().empty());
}

TEST_F(ChannelOpsTest, SplitIntoViewsOrCopies) {
  const std::vector<float> host = Pattern(6 * 4);
  DeviceTensor in = device_.Tensor(host, {1, 6, 2, 2});
  DeviceTensor first, second;
  orvane::fake_cuda::ClearCalls();
  // Giving all 6 channels to the first part is legal. The second part then has 0 channels and
  // points one past the last of the 24 elements, so its pointer must not be read through. Both
  // outputs start out default-constructed and are filled in as views, without a single runtime
  // call.
  SplitChannels(in, first, second, 6, nullptr, true);
  EXPECT_EQ(first.data, in.data);
  EXPECT_EQ(first.shape[1], 6);
  EXPECT_EQ(second.data, in.data + 24);
  EXPECT_EQ(second.shape[1], 0);
  EXPECT_TRUE(orvane::fake_cuda::Calls().empty());

  // With prefer_view false the data is copied, so the caller has to bring the buffers;
  // default-constructed outputs are refused and not allocated on the caller's behalf.
  DeviceTensor unallocated_first, unallocated_second;
  EXPECT_EQ(ErrorOf([&] { SplitChannels(in, unallocated_first, unallocated_second, 2, nullptr, false); }),
            "SplitChannels: first/second must be pre-allocated when prefer_view is false or input is non-contiguous");
  // Two channels of 2 × 2 take the first 8 elements and the other four take the remaining 16, so
  // the two copies together cover the input once.
  DeviceTensor copy_first = device_.Empty({1, 2, 2, 2}), copy_second = device_.Empty({1, 4, 2, 2});
  SplitChannels(in, copy_first, copy_second, 2, nullptr, false);
  EXPECT_EQ(FakeDevice::Download(copy_first), std::vector<float>(host.begin(), host.begin() + 8));
  EXPECT_EQ(FakeDevice::Download(copy_second), std::vector<float>(host.begin() + 8, host.end()));

  // SplitChannels and SplitChannelsView report the same range mistake under their own names, so
  // the first has to check the range itself before it builds any view. A first part of 7 exceeds
  // the 6 channels, while 6 was accepted above.
  ExpectErrors({
      {"SplitChannels: first_channels out of range", [&] { SplitChannels(in, first, second, 7, nullptr, true); }},
      {"SplitChannels: first_channels out of range", [&] { SplitChannels(in, first, second, -1, nullptr, true); }},
      {"SplitChannels: input must be rank-4 NCHW",
       [&] {
         SplitChannels(DeviceTensor::Contiguous(in.data, {6, 4}), first, second, 1, nullptr, true);
       }},
      {"SplitChannelsView: first_channels out of range", [&] { SplitChannelsView(in, 7); }},
      {"SplitChannelsView: null data",
       [&] {
         SplitChannelsView(DeviceTensor::Contiguous(nullptr, {1, 6, 2, 2}), 1);
       }},
  });
  // Four channels of 4 elements put the second view at element 16, with the last two channels.
  const auto [a, b] = SplitChannelsView(in, 4);
  EXPECT_EQ(a.shape[1], 4);
  EXPECT_EQ(b.data, in.data + 16);
  EXPECT_EQ(b.shape[1], 2);
}

}  // namespace
