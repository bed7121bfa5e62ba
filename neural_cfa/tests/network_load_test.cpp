// Loading the networks' weights: metadata and fixed one-hot checks with their exact texts,
// the resident size, the re-laid uploads and the stream synchronisation.

#include "orvane/neural_cfa/bayer_neural_cfa.h"
#include "orvane/neural_cfa/xtrans_neural_cfa.h"

#include "network_common.h"
#include "support/weight_files.h"

#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace orvane {
namespace {

namespace fake = orvane::fake_cuda;
using neural_cfa::test::Fixture;
using neural_cfa::test::MapOf;
using testing::WeightFixture;
using testing::WeightVariant;

class NetworkLoad : public ::testing::Test {
 protected:
  // Live allocations and call counts are compared with exact numbers below, so each test has to
  // start from an empty runtime.
  void SetUp() override { fake::Reset(); }
};

template <typename Network>
std::string LoadError(const WeightFixture& fixture) {
  // The network is local, so it is destroyed before the caller counts live allocations. What is
  // still alive then was leaked by the refused load.
  Network network;
  try {
    network.LoadWeights(MapOf(fixture), nullptr);
  } catch (const std::runtime_error& e) {
    // A load that throws must not leave a new network marked as loaded, or a later forward pass
    // would get past its weights check.
    EXPECT_FALSE(network.weights_loaded());
    return e.what();
  }
  return "(loaded)";
}

TEST_F(NetworkLoad, BayerHoldsItsResidentBytes) {
  BayerNeuralCfa network;
  EXPECT_EQ(network.ResidentWeightBytes(), 0u);
  EXPECT_FALSE(network.weights_loaded());
  network.LoadWeights(MapOf(Fixture(WeightVariant::Bayer)), nullptr);
  EXPECT_TRUE(network.weights_loaded());
  EXPECT_EQ(network.ResidentWeightBytes(), 156'348u);
  // The network's own figure is compared with what the fake runtime has really handed out. A
  // buffer missing from the sum, or a staging buffer kept after loading, would make the two
  // differ.
  EXPECT_EQ(fake::LiveAllocationBytes(), 156'348u);
}

TEST_F(NetworkLoad, XTransHoldsItsResidentBytes) {
  XTransNeuralCfa network;
  network.LoadWeights(MapOf(Fixture(WeightVariant::XTrans)), nullptr);
  // X-Trans has its own total, again checked from both sides.
  EXPECT_EQ(network.ResidentWeightBytes(), 134'524u);
  EXPECT_EQ(fake::LiveAllocationBytes(), 134'524u);
}

TEST_F(NetworkLoad, UploadsOnAStreamAreWaitedFor) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  BayerNeuralCfa network;
  network.LoadWeights(MapOf(Fixture(WeightVariant::Bayer)), stream);
  // One wait covers the whole load. It is needed because the copies are asynchronous and read from
  // host memory that the loader must keep alive until they finish.
  EXPECT_EQ(fake::CountCalls("cudaStreamSynchronize"), 1u);
  EXPECT_EQ(fake::CountCalls("cudaMemcpyAsync"), 24u - 1u);  // every buffer but the empty trunk entry 0
  // Makes the wait fail at the end of a second load, when the network already holds valid weights.
  fake::FailCall("cudaStreamSynchronize", cudaErrorLaunchFailure);
  // The inner handler checks the exact text and rethrows, so that EXPECT_THROW still sees the
  // exception. Without the rethrow the outer check would fail.
  EXPECT_THROW(
      {
        try {
          network.LoadWeights(MapOf(Fixture(WeightVariant::Bayer)), stream);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()),
                    std::string("BayerNeuralCfa::LoadWeightsImpl sync: ") + cudaGetErrorString(cudaErrorLaunchFailure));
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(network.weights_loaded());  // the earlier load stays in place
  // The old size must still be reported, so new buffers may replace the old ones only once the
  // wait has succeeded.
  EXPECT_EQ(network.ResidentWeightBytes(), 156'348u);
  cudaStreamDestroy(stream);
}

struct BrokenFile {
  const char* name;
  WeightVariant variant;
  // Starts from a valid fixture and breaks it. It may also replace the fixture entirely, as the
  // case that hands a Bayer file to the X-Trans network does.
  std::function<void(WeightFixture&)> change;
  // An owned string, since the digest case builds its text at run time.
  std::string message;
};

class BrokenWeights : public ::testing::TestWithParam<BrokenFile> {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_P(BrokenWeights, AreRefusedWithTheirText) {
  // A fresh fixture for each case, so one case's change cannot reach the next.
  WeightFixture fixture = Fixture(GetParam().variant);
  GetParam().change(fixture);
  const std::string message = GetParam().variant == WeightVariant::Bayer ? LoadError<BayerNeuralCfa>(fixture)
                                                                         : LoadError<XTransNeuralCfa>(fixture);
  EXPECT_EQ(message, GetParam().message);
  // Applies to every case, including those where earlier tensors were valid: either nothing had
  // been uploaded yet or it was released on the way out.
  EXPECT_EQ(fake::LiveAllocationCount(), 0u) << "a refused load left device memory behind";
}

// NaN compares unequal to everything, but a check of the form |a - b| > limit is false for it and
// would let it through. The one-hot check has to refuse it.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Metadata, BrokenWeights,
    ::testing::Values(
        BrokenFile{"tile_step", WeightVariant::Bayer, [](WeightFixture& f) { f.metadata["tile_step"] = "1020"; },
                   "BayerNeuralCfa: metadata 'tile_step' expected '1024', got '1020'"},
        BrokenFile{"variant_missing", WeightVariant::Bayer, [](WeightFixture& f) { f.metadata.erase("variant"); },
                   "BayerNeuralCfa: metadata 'variant' expected 'bayer', got ''"},
        BrokenFile{"format_first", WeightVariant::Bayer,
                   [](WeightFixture& f) {
                     // Two entries are wrong at once and the message names `format`, which fixes
                     // the order of the checks: the file format comes before the tile settings.
                     f.metadata["format"] = "other";
                     f.metadata["tile_step"] = "1";
                   },
                   "BayerNeuralCfa: metadata 'format' expected 'neuralcfa-pytorch-state_dict', got 'other'"},
        BrokenFile{"digest", WeightVariant::Bayer,
                   [](WeightFixture& f) { f.metadata["checkpoint_sha256"] = std::string(64, 'a'); },
                   "BayerNeuralCfa: metadata 'checkpoint_sha256' expected '" +
                       std::string(ORVANE_NEURALCFA_BAYER_CHECKPOINT_SHA256) + "', got '" + std::string(64, 'a') + "'"},
        BrokenFile{"xtrans_given_bayer_file", WeightVariant::XTrans,
                   [](WeightFixture& f) { f = Fixture(WeightVariant::Bayer); },
                   "XTransNeuralCfa: metadata 'architecture' expected 'xtrans_p2_s32_d4', got 'bayer_s24_d8'"},
        BrokenFile{"xtrans_tile_border", WeightVariant::XTrans,
                   [](WeightFixture& f) { f.metadata["tile_border"] = "31"; },
                   "XTransNeuralCfa: metadata 'tile_border' expected '12', got '31'"}),
    [](const auto& info) { return info.param.name; });

// The fixed tensors must match exactly, and the message gives the first index that differs. A
// value of 0.5 where 1 belongs is refused, as is a second 1 at unpack index 46 = (11 * 2 + 1) * 2
// + 0, which is channel 11 at cell (1, 0).
INSTANTIATE_TEST_SUITE_P(
    FixedWeights, BrokenWeights,
    ::testing::Values(
        BrokenFile{"bayer_pack_half", WeightVariant::Bayer,
                   [](WeightFixture& f) { f.tensor("pack.weight").values[0] = 0.5f; },
                   "BayerNeuralCfa: fixed one-hot mismatch for pack.weight at index 0"},
        BrokenFile{"bayer_pack_nan", WeightVariant::Bayer,
                   [](WeightFixture& f) { f.tensor("pack.weight").values[5] = kNaN; },
                   "BayerNeuralCfa: fixed one-hot mismatch for pack.weight at index 5"},
        BrokenFile{"bayer_unpack", WeightVariant::Bayer,
                   [](WeightFixture& f) { f.tensor("unpack.weight").values[46] = 1.0f; },
                   "BayerNeuralCfa: fixed one-hot mismatch for unpack.weight at index 46"},
        BrokenFile{"xtrans_pack_shifted", WeightVariant::XTrans,
                   [](WeightFixture& f) {
                     // Moves the 1 by one place, so the tensor still holds the right number of
                     // ones and the right sum. Only a comparison by position notices, and it stops
                     // at index 0.
                     f.tensor("pack.weight").values[0] = 0.0f;
                     f.tensor("pack.weight").values[1] = 1.0f;
                   },
                   "XTransNeuralCfa: fixed one-hot mismatch for pack.weight at index 0"},
        BrokenFile{"bayer_pack_shape", WeightVariant::Bayer,
                   [](WeightFixture& f) {
                     // The shape {4, 3, 4} also has 48 elements, so comparing counts alone would
                     // accept it.
                     f.tensor("pack.weight").shape = {4, 3, 4};
                   },
                   "RequireF32Tensor: tensor 'pack.weight' shape mismatch; got [4, 3, 4], expected [4, 3, 2, 2]"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Tensors, BrokenWeights,
    ::testing::Values(
        BrokenFile{"bayer_trunk_missing", WeightVariant::Bayer, [](WeightFixture& f) { f.Remove("trunk.7.bias"); },
                   "RequireF32Tensor: key not found: trunk.7.bias"},
        BrokenFile{
            "bayer_output_shape", WeightVariant::Bayer,
            [](WeightFixture& f) {
              // Input and output channels are swapped but the count stays 72. Accepting it would
              // read the weights in the wrong order.
              f.tensor("output.weight").shape = {24, 3, 1, 1};
            },
            "RequireF32Tensor: tensor 'output.weight' shape mismatch; got [24, 3, 1, 1], expected [3, 24, 1, 1]"},
        BrokenFile{"xtrans_trunk_is_bayer_sized", WeightVariant::XTrans,
                   [](WeightFixture& f) {
                     f.tensor("trunk.2.weight").shape = {24, 24, 3, 3};
                     // Shrinks the data to 24 * 24 * 3 * 3 = 5184 values, so the tensor agrees
                     // with itself and only its width is wrong for this network.
                     f.tensor("trunk.2.weight").values.resize(5184);
                   },
                   "RequireF32Tensor: tensor 'trunk.2.weight' shape mismatch; got [24, 24, 3, 3], expected [32, 32, 3, "
                   "3]"},
        BrokenFile{"xtrans_residual_missing", WeightVariant::XTrans,
                   [](WeightFixture& f) { f.Remove("residual.bias"); },
                   "RequireF32Tensor: key not found: residual.bias"}),
    [](const auto& info) { return info.param.name; });

TEST(FixedWeightCheck, CountsMustMatch) {
  // Has 47 values against the expected 48. All are zero, so a comparison by value would fail as
  // well; the size message shows that the counts are compared first.
  nn::SafetensorsTensor tensor{"pack.weight", 0, {47}, std::vector<float>(47, 0.0f)};
  try {
    neural_cfa::RequireExactHostWeight("BayerNeuralCfa", tensor, neural_cfa::ExpectedBayerPackWeight(), "pack.weight");
    // Reached only if nothing was thrown; without it a missing check would pass unnoticed.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "BayerNeuralCfa: fixed weight size mismatch for pack.weight");
  }
}

TEST(FixedWeightCheck, OneHotLayouts) {
  const auto bayer = neural_cfa::ExpectedBayerPackWeight();
  const auto xtrans = neural_cfa::ExpectedXTransPackWeight();
  const auto unpack = neural_cfa::ExpectedUnpackWeight();
  // The sizes are 4 * 3 * 2 * 2 = 48 for the Bayer pack, 12 * 3 * 2 * 2 = 144 for the X-Trans pack
  // and 12 * 2 * 2 = 48 for the unpack.
  ASSERT_EQ(bayer.size(), 48u);
  ASSERT_EQ(xtrans.size(), 144u);
  ASSERT_EQ(unpack.size(), 48u);
  // [o][c][ky][kx] flat index ((o·C + c)·2 + ky)·2 + kx.
  EXPECT_EQ(bayer[((3 * 3 + 2) * 2 + 1) * 2 + 1], 1.0f);  // channel 3 = cell (1, 1), any plane
  // Channel 2 belongs to cell (1, 0), so cell (0, 1) must be zero. Reading the cells column by
  // column would put a 1 here.
  EXPECT_EQ(bayer[((2 * 3 + 0) * 2 + 0) * 2 + 1], 0.0f);
  // Channel 9 = 2 * 4 + 1, that is plane 2 and cell 1; the flat index is 117.
  EXPECT_EQ(xtrans[((9 * 3 + 2) * 2 + 0) * 2 + 1], 1.0f);  // channel 9 = plane 2, cell (0, 1)
  // The same channel and cell in plane 1. Unlike the Bayer layout, where a channel takes its cell
  // from any plane, X-Trans keeps the planes apart.
  EXPECT_EQ(xtrans[((9 * 3 + 1) * 2 + 0) * 2 + 1], 0.0f);
  // Channels come in groups of four per colour, so 6 = 1 * 4 + 2 lands on position 2; the flat
  // index is 26.
  EXPECT_EQ(unpack[(6 * 2 + 1) * 2 + 0], 1.0f);  // channel 6 → cell position 2 = (1, 0)
  float sum = 0;
  for (float v : xtrans) sum += v;
  // One 1 for each of the 12 channels. The spot checks above would miss stray extra ones; the sum
  // does not. Small whole numbers add up exactly in float, so plain equality works.
  EXPECT_EQ(sum, 12.0f);
}

}  // namespace
}  // namespace orvane
