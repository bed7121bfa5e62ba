// Forward passes on the CPU-backed CUDA runtime: both networks against the CPU reference with
// random weights, against the known answer at natural and product-export sizes, their
// argument checks, the reuse of the pool and the reports to an active profiler.

#include "orvane/neural_cfa/bayer_neural_cfa.h"
#include "orvane/neural_cfa/neural_cfa_profiler.h"
#include "orvane/neural_cfa/xtrans_neural_cfa.h"

#include "support/device_array.h"
#include "support/known_answer.h"
#include "support/naive_forward.h"
#include "support/weight_files.h"

#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

namespace orvane {
namespace {

namespace fake = orvane::fake_cuda;
using neural_cfa::test::DeviceArray;
using neural_cfa::test::Fixture;
using neural_cfa::test::KnownAnswer;
using neural_cfa::test::MakeKnownAnswerFixture;
using neural_cfa::test::MapOf;
using neural_cfa::test::MosaicPlanes;
using neural_cfa::test::NaiveForward;
using neural_cfa::test::Planes;
using testing::WeightFixture;
using testing::WeightVariant;

// Makes the row pitch differ from the row's content. A pass that ignored the pitch would write its
// second row into the padding of the first.
constexpr size_t kPadFloats = 5;      // extra floats at the end of every output row
constexpr float kSentinel = -777.0f;  // what the padding must still hold afterwards

// One forward pass on the device; the output rows as the host reads them back.
struct GpuOutput {
  int height = 0, width = 0;
  size_t pitch_floats = 0;
  std::vector<float> rows;
  // Pixels are interleaved RGB and rows are a full pitch apart. For a width of 2 the pitch is 6 +
  // 5 = 11 floats, so at(1, 1, 2) reads index 11 + 3 + 2 = 16.
  float at(int y, int x, int k) const { return rows[y * pitch_floats + x * 3 + k]; }
};

// Runs one pass into a padded output array and returns it as host data. The caller supplies the
// pool, so it can check how the pool is reused, and optionally the stream, so that several passes
// can run side by side.
template <typename Network>
GpuOutput Forward(const Network& network, const Planes& input, bool decode, cuda::nn::WorkspacePool& pool,
                  cudaStream_t stream = nullptr) {
  GpuOutput out;
  out.height = Network::OutputHeight(input.height, input.width);
  // The two size functions take their own dimension first, so the argument order is swapped
  // against the line above.
  out.width = Network::OutputWidth(input.width, input.height);
  out.pitch_floats = static_cast<size_t>(out.width) * 3 + kPadFloats;
  DeviceArray in(input.values);
  // Every float starts as the sentinel, not just the padding, so a pixel the pass never wrote also
  // stands out in the comparison.
  DeviceArray rgb(std::vector<float>(out.height * out.pitch_floats, kSentinel));
  network.ForwardHwcChannelsLast(cuda::nn::DeviceTensor::Contiguous(in.data(), {1, 3, input.height, input.width}),
                                 rgb.data(), out.pitch_floats * 4, pool, stream, decode);
  // The pass only enqueues its work on the stream, so the output may be read only after this wait.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  out.rows = rgb.Read();
  return out;
}

void ExpectPaddingUntouched(const GpuOutput& out) {
  // The comparison is exact, as the sentinel is merely stored and read back, never computed with.
  // An ASSERT here leaves this helper only; the calling test carries on.
  for (int y = 0; y < out.height; ++y)
    for (size_t i = static_cast<size_t>(out.width) * 3; i < out.pitch_floats; ++i)
      ASSERT_EQ(out.rows[y * out.pitch_floats + i], kSentinel) << "row " << y;
}

// The device result matches `expected(y, x, k)` within a relative tolerance.
template <typename Expected>
void ExpectClose(const GpuOutput& out, Expected expected, double tolerance) {
  ExpectPaddingUntouched(out);
  // Tracks the largest expected magnitude for the check at the end: if the reference were all
  // zeros, a network that wrote nothing but zeros would match it.
  double largest = 0.0;
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int k = 0; k < 3; ++k) {
        const double want = expected(y, x, k);
        largest = std::max(largest, std::fabs(want));
        // The bound is absolute near zero and relative for large values. With a tolerance of 1e-4,
        // an expected 0 allows 1e-4 and an expected 3 allows 4e-4.
        ASSERT_NEAR(out.at(y, x, k), want, tolerance * (1.0 + std::fabs(want)))
            << "pixel " << y << "," << x << " k " << k;
      }
  EXPECT_GT(largest, 1e-3) << "the comparison saw only zeros";
}

// Power 2.2 on the magnitude with the sign restored, so -1.5 gives about -2.44. Zero returns
// early, which also turns a negative zero into a positive one.
double Decoded(double v) { return v == 0.0 ? 0.0 : std::copysign(std::pow(std::fabs(v), 2.2), v); }

struct ForwardCase {
  const char* name;
  WeightVariant variant;
  int height, width;
  bool decode;
  bool known_answer;  // weights of the known answer instead of random ones
};

class NetworkForward : public ::testing::TestWithParam<ForwardCase> {
 protected:
  // The fake runtime's state is shared by the whole process, so it is reset before each case to
  // drop what earlier tests left in it.
  void SetUp() override { fake::Reset(); }
};

template <typename Network>
void RunCase(const ForwardCase& c) {
  // The known-answer weights carry the variant's expected digest, because LoadWeights compares
  // that metadata entry and would refuse the file otherwise.
  const WeightFixture weights =
      c.known_answer ? MakeKnownAnswerFixture(c.variant, neural_cfa::test::DigestOf(c.variant)) : Fixture(c.variant);
  Network network;
  network.LoadWeights(MapOf(weights), nullptr);
  const Planes input = MosaicPlanes(c.height, c.width, c.variant == WeightVariant::Bayer ? 2 : 6, 3);
  cuda::nn::WorkspacePool pool;
  const GpuOutput out = Forward(network, input, c.decode, pool);
  // The decoding runs on fast base-2 approximations.
  const double tolerance = c.decode ? 2e-3 : 1e-4;
  if (c.known_answer) {
    // The border follows from the size the network reports, so a cropped export needs no special
    // case. Height alone is used, which relies on the crop being the same on both axes. A Bayer
    // input 36 high with output 2 gives (36 - 2) / 2 = 17.
    const int border = (c.height - out.height) / 2;
    ExpectClose(
        out,
        [&](int y, int x, int k) {
          const double raw = KnownAnswer(input, border, y, x, k);
          return c.decode ? Decoded(raw) : raw;
        },
        tolerance);
  } else {
    // The reference is asked for the network's own output size and so applies the same crop. It is
    // computed once here; the lambda below only looks up pixels.
    const auto reference = NaiveForward(weights, c.variant, input, out.height, out.width, c.decode);
    ExpectClose(
        out, [&](int y, int x, int k) { return reference.at(y, x, k); }, tolerance);
  }
}

TEST_P(NetworkForward, MatchesItsReference) {
  // The variant is a run-time value while the network is a template argument, so this branch
  // connects the two. Each suite below passes one variant only.
  if (GetParam().variant == WeightVariant::Bayer) {
    RunCase<BayerNeuralCfa>(GetParam());
  } else {
    RunCase<XTransNeuralCfa>(GetParam());
  }
}

// 36x36 is the smallest accepted Bayer input; RefusedInputs shows 34 being rejected. The two
// export-sized cases swap height and width, so that mixing up the axes would show in at least one
// of them.
INSTANTIATE_TEST_SUITE_P(Bayer, NetworkForward,
                         ::testing::Values(ForwardCase{"smallest", WeightVariant::Bayer, 36, 36, false, false},
                                           ForwardCase{"wide", WeightVariant::Bayer, 40, 58, false, false},
                                           ForwardCase{"decoded", WeightVariant::Bayer, 44, 40, true, false},
                                           ForwardCase{"known_answer", WeightVariant::Bayer, 38, 46, true, true},
                                           ForwardCase{"product_export", WeightVariant::Bayer, 190, 192, false, false},
                                           ForwardCase{"product_export_known_answer", WeightVariant::Bayer, 192, 190,
                                                       false, true}),
                         [](const auto& info) { return info.param.name; });

// The same plan for X-Trans, whose smallest input is 20x20. Unlike the Bayer suite, the
// export-sized known-answer case here also decodes, which covers decoding at the large size.
INSTANTIATE_TEST_SUITE_P(XTrans, NetworkForward,
                         ::testing::Values(ForwardCase{"smallest", WeightVariant::XTrans, 20, 20, false, false},
                                           ForwardCase{"tall", WeightVariant::XTrans, 34, 22, false, false},
                                           ForwardCase{"decoded", WeightVariant::XTrans, 26, 30, true, false},
                                           ForwardCase{"known_answer", WeightVariant::XTrans, 24, 28, true, true},
                                           ForwardCase{"product_export", WeightVariant::XTrans, 152, 154, false, false},
                                           ForwardCase{"product_export_known_answer", WeightVariant::XTrans, 154, 152,
                                                       true, true}),
                         [](const auto& info) { return info.param.name; });

TEST(NetworkDecode, NegativeValuesKeepTheirSign) {
  fake::Reset();
  // These constants go both into the weights and into each KnownAnswer call below. Leaving them
  // out in one place would compare against a different network.
  neural_cfa::test::KnownAnswerConstants k;
  k.bias[0] = -1.5f;  // red ends up negative everywhere
  k.bias[1] = 0.0f;
  BayerNeuralCfa network;
  network.LoadWeights(
      MapOf(MakeKnownAnswerFixture(WeightVariant::Bayer, neural_cfa::test::DigestOf(WeightVariant::Bayer), k)),
      nullptr);
  const Planes input = MosaicPlanes(38, 38, 2, 9);
  cuda::nn::WorkspacePool pool;
  const GpuOutput out = Forward(network, input, true, pool);
  // Checks the premise: if the expected red were not negative, the comparison below could pass
  // without testing the sign. The border is 17 because a 38x38 input gives a 4x4 output.
  ASSERT_LT(KnownAnswer(input, 17, 0, 0, 0, k), 0.0);
  ExpectClose(
      out, [&](int y, int x, int c) { return Decoded(KnownAnswer(input, 17, y, x, c, k)); }, 2e-3);
}

TEST(NetworkThreads, OneLoadedNetworkRunsOnSeveralThreadsAtOnce) {
  fake::Reset();
  const WeightFixture weights = Fixture(WeightVariant::XTrans);
  XTransNeuralCfa network;
  network.LoadWeights(MapOf(weights), nullptr);
  const Planes input = MosaicPlanes(24, 26, 6, 4);
  // The X-Trans border is 9 on each side, so 24x26 shrinks to 6x8. One reference serves all the
  // threads, since they run the same input.
  const auto reference = NaiveForward(weights, WeightVariant::XTrans, input, 6, 8, false);
  // Sized before any thread starts, because each thread writes through a reference to its own
  // element and growing the vector would invalidate those references.
  std::vector<GpuOutput> outputs(3);
  std::vector<std::thread> threads;
  for (auto& output : outputs) {
    threads.emplace_back([&] {
      cudaStream_t stream = nullptr;
      cudaStreamCreate(&stream);
      cuda::nn::WorkspacePool pool;  // each caller its own pool and stream
      // Forward waits for the stream before it returns, so no work is pending on it when it is
      // destroyed on the next line.
      output = Forward(network, input, false, pool, stream);
      cudaStreamDestroy(stream);
    });
  }
  // All threads must end before the outputs are read. They also hold references to locals of this
  // test, which must outlive them.
  for (auto& t : threads) t.join();
  for (const auto& output : outputs)
    ExpectClose(
        output, [&](int y, int x, int c) { return reference.at(y, x, c); }, 1e-4);
}

// ---- argument checks -------------------------------------------------------------------

template <typename Network>
std::string ForwardError(const Network& network, const cuda::nn::DeviceTensor& input, float* rgb) {
  // Turns a refusal into its text, so that each check fits in one comparison. Only runtime_error
  // is caught; another exception type would fail the test. The pitch of 1024 bytes is far above
  // the 24 bytes that a two-pixel output row needs.
  cuda::nn::WorkspacePool pool;
  try {
    network.ForwardHwcChannelsLast(input, rgb, 1024, pool, nullptr, false);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(ran)";
}

class ForwardChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    // Both networks are loaded up front, so a refusal in the tests below comes from the arguments
    // and not from missing weights.
    bayer_.LoadWeights(MapOf(Fixture(WeightVariant::Bayer)), nullptr);
    xtrans_.LoadWeights(MapOf(Fixture(WeightVariant::XTrans)), nullptr);
  }
  // Only describes a shape over the shared array, without allocating. The values do not matter
  // here, as these tests look at checks, sizes and timings.
  cuda::nn::DeviceTensor Input(std::initializer_list<int64_t> shape) {
    return cuda::nn::DeviceTensor::Contiguous(input_.data(), shape);
  }
  BayerNeuralCfa bayer_;
  XTransNeuralCfa xtrans_;
  // Gives 9600, above the largest shape described here, 2 * 3 * 36 * 36 = 7776.
  DeviceArray input_{3 * 40 * 40 * 2};
  DeviceArray rgb_{4096};
};

TEST_F(ForwardChecks, UnloadedNetworkFailsFirst) {
  const BayerNeuralCfa unloaded;
  // The tensor is empty and the output pointer null, yet the message names the weights: the loaded
  // state is checked before either argument.
  EXPECT_EQ(ForwardError(unloaded, cuda::nn::DeviceTensor{}, nullptr),
            "BayerNeuralCfa::ForwardHwcChannelsLast: weights not loaded");
  const XTransNeuralCfa unloaded_xtrans;
  EXPECT_EQ(ForwardError(unloaded_xtrans, Input({1, 3, 20, 20}), rgb_.data()),
            "XTransNeuralCfa::ForwardHwcChannelsLast: weights not loaded");
}

TEST_F(ForwardChecks, RefusedInputs) {
  const std::string bayer = "BayerNeuralCfa::ForwardHwcChannelsLast";
  EXPECT_EQ(ForwardError(bayer_, Input({1, 3, 36, 36}), nullptr), bayer + ": null rgb pointer");
  EXPECT_EQ(ForwardError(bayer_, Input({3, 36, 36}), rgb_.data()), bayer + " input: expected rank-4 NCHW tensor");
  // A null data pointer gets the same text as a wrong rank, although the shape is correct.
  EXPECT_EQ(ForwardError(bayer_, cuda::nn::DeviceTensor::Contiguous(nullptr, {1, 3, 36, 36}), rgb_.data()),
            bayer + " input: expected rank-4 NCHW tensor");
  EXPECT_EQ(ForwardError(bayer_, Input({1, 4, 36, 36}), rgb_.data()), bayer + " input: expected 3 channels");
  cuda::nn::DeviceTensor strided = Input({1, 3, 36, 36});
  // The shape stays valid and only the innermost stride changes, so nothing but the contiguity
  // check can refuse this tensor.
  strided.strides[3] = 2;
  EXPECT_EQ(ForwardError(bayer_, strided, rgb_.data()), bayer + " input: expected contiguous NCHW");
  // In turn a height below the minimum, a width that is odd and below it, and a batch of two. All
  // three share one message, which does not say which rule was broken.
  for (const auto& shape : {std::vector<int64_t>{1, 3, 34, 36}, {1, 3, 36, 35}, {2, 3, 36, 36}}) {
    EXPECT_EQ(ForwardError(bayer_, Input({shape[0], shape[1], shape[2], shape[3]}), rgb_.data()),
              bayer + ": invalid input geometry");
  }
  const std::string xtrans = "XTransNeuralCfa::ForwardHwcChannelsLast";
  // 18 is even but below the minimum of 20; 21 is large enough but odd.
  for (const auto& shape : {std::vector<int64_t>{1, 3, 18, 20}, {1, 3, 20, 21}}) {
    EXPECT_EQ(ForwardError(xtrans_, Input({shape[0], shape[1], shape[2], shape[3]}), rgb_.data()),
              xtrans + ": invalid input geometry");
  }
  EXPECT_EQ(ForwardError(xtrans_, Input({1, 2, 20, 20}), rgb_.data()), xtrans + " input: expected 3 channels");
  // Every check must come before the first kernel launch, so that a refused call leaves the stream
  // and the caller's output untouched.
  EXPECT_EQ(fake::Launches().size(), 0u) << "a refused pass enqueued work";
}

TEST_F(ForwardChecks, SmallestInputsGiveTwoByTwo) {
  // The borders take 2 * 17 = 34 pixels from Bayer and 2 * 9 = 18 from X-Trans, so 36 and 20 both
  // leave 2. The passes below show that these limits are accepted as well as computed.
  EXPECT_EQ(BayerNeuralCfa::OutputHeight(36, 36), 2);
  EXPECT_EQ(XTransNeuralCfa::OutputWidth(20, 20), 2);
  EXPECT_EQ(ForwardError(bayer_, Input({1, 3, 36, 36}), rgb_.data()), "(ran)");
  EXPECT_EQ(ForwardError(xtrans_, Input({1, 3, 20, 20}), rgb_.data()), "(ran)");
}

TEST_F(ForwardChecks, PoolIsReservedOnceAndReused) {
  const Planes input = MosaicPlanes(40, 40, 2, 5);
  cuda::nn::WorkspacePool pool;
  Forward(bayer_, input, false, pool);
  // The capacity equals the estimate exactly and sits in one slab, so the pool was reserved for
  // the whole pass in advance rather than grown piece by piece. An estimate that is too small
  // would show up as a second slab.
  EXPECT_EQ(pool.capacity_bytes(), BayerNeuralCfa::EstimateWorkspaceBytes(40, 40, 1));
  EXPECT_EQ(pool.slabs().size(), 1u);
  // Drops the calls recorded by the first pass, so the count below covers the second one alone.
  fake::ClearCalls();
  Forward(bayer_, input, false, pool);
  EXPECT_EQ(fake::CountCalls("cudaMalloc"), 2u);  // the test's own input and output arrays only
  EXPECT_EQ(pool.used_bytes(), pool.slabs()[0].used);
  EXPECT_GT(pool.used_bytes(), 0u) << "the two slots stay allocated until the next reset";
}

TEST_F(ForwardChecks, ActiveProfilerSeesEveryPhaseAndTrunkLayer) {
  NeuralCfaProfiler profiler;
  {
    // The profiler reaches the network through this scope, not through an argument; Forward is
    // called exactly as in the other tests.
    NeuralCfaProfilerScope scope(&profiler);
    cuda::nn::WorkspacePool pool;
    Forward(bayer_, MosaicPlanes(36, 36, 2, 1), false, pool);
  }
  // Intervals in order: pack_conv, trunk layers 0 to 7, residual/unpack/concat, post/output.
  fake::ScriptElapsedTimes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // The elapsed times are asked for here and not during the pass, which is why they can be
  // scripted after the pass has run. The eleven values are one for pack_conv, eight for the trunk
  // layers and one for each of the last two phases.
  profiler.Finalize();
  EXPECT_EQ(profiler.range_sum_ms(NeuralCfaProfileRange::pack_conv), 1.0);
  EXPECT_EQ(profiler.trunk_layers_ms(), (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9}));
  // The trunk range is the sum of its layers, 2 + 3 + ... + 9 = 44. All scripted times differ, so
  // an interval credited to the wrong phase changes a sum.
  EXPECT_EQ(profiler.range_sum_ms(NeuralCfaProfileRange::trunk), 44.0);
  EXPECT_EQ(profiler.range_sum_ms(NeuralCfaProfileRange::residual_unpack_crop_concat), 10.0);
  EXPECT_EQ(profiler.range_sum_ms(NeuralCfaProfileRange::post_output), 11.0);
  // This range is not entered by a forward pass, and a range without intervals reads as zero.
  EXPECT_EQ(profiler.range_sum_ms(NeuralCfaProfileRange::reflect_pad_pack), 0.0);
}

TEST_F(ForwardChecks, XTransReportsFourTrunkLayers) {
  NeuralCfaProfiler profiler;
  NeuralCfaProfilerScope scope(&profiler);
  cuda::nn::WorkspacePool pool;
  Forward(xtrans_, MosaicPlanes(20, 20, 6, 1), false, pool);
  // Seven intervals: pack_conv, four trunk layers and the two closing phases.
  fake::ScriptElapsedTimes({1, 1, 1, 1, 1, 1, 1});
  profiler.Finalize();
  EXPECT_EQ(profiler.trunk_layers_ms(), (std::vector<double>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace orvane
