// The demosaic workspace: owned growth, borrowed checks, binding and release.

#include "orvane/neural_cfa_launcher/neural_demosaic_workspace.h"

#include "orvane/testing/error_of.h"
#include "support/device_array.h"

#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

namespace orvane::CUDA {
namespace {

namespace fake = orvane::fake_cuda;
using neural_cfa::test::DeviceArray;
using orvane::testing::ErrorOf;

constexpr auto kBayer = NeuralCfaVariant::Bayer;
constexpr auto kXTrans = NeuralCfaVariant::XTrans;

// Tests here compare counts of live device allocations, so each starts from a reset runtime.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

// Capacity is tracked per dimension and is not tied to the last request or variant. The generation
// rises once per call that replaces something, however many buffers that call grows.
TEST_F(Workspace, OwnedBuffersGrowPerDimensionAndNeverShrink) {
  NeuralDemosaicWorkspace ws;
  EXPECT_EQ(ws.OwnedDeviceBytes(), 0u);
  EXPECT_EQ(ws.generation(), 0u);
  EXPECT_FALSE(ws.borrowed());

  const size_t tile_elements = size_t{1086} * 1086 * 3;
  ws.EnsureCapacity(kBayer, 1086, 1086, tile_elements);
  EXPECT_EQ(ws.input_buffer().size(), tile_elements);
  EXPECT_EQ(ws.rgb_buffer().rows, 1024);
  EXPECT_EQ(ws.rgb_buffer().cols, 1024);
  EXPECT_EQ(ws.rgb_buffer().type(), CV_32FC3);
  EXPECT_GE(ws.activation_workspace().capacity_bytes(), BayerNeuralCfa::EstimateWorkspaceBytes(1086, 1086, 1));
  EXPECT_EQ(ws.generation(), 1u);
  // The RGB part is counted as rows times step, not columns times 12, because pitched memory may
  // pad its rows. The input buffer counts 4 bytes per float.
  EXPECT_EQ(ws.OwnedDeviceBytes(),
            ws.activation_workspace().capacity_bytes() + 4 * tile_elements + size_t{1024} * ws.rgb_buffer().step);
  ws.EnsureCapacity(kBayer, 1086, 1086, tile_elements);
  EXPECT_EQ(ws.generation(), 1u);

  // Growing the width alone keeps the 1024 rows but moves the input buffer, so a pointer taken
  // before EnsureCapacity must be fetched again after it.
  const float* input_before = ws.input_buffer().data();
  ws.EnsureCapacity(kBayer, 1086, 1200, size_t{1086} * 1200 * 3);
  EXPECT_EQ(ws.rgb_buffer().rows, 1024);
  EXPECT_EQ(ws.rgb_buffer().cols, 1200 - 62);
  EXPECT_NE(ws.input_buffer().data(), input_before);
  EXPECT_EQ(ws.generation(), 2u);

  const size_t capacity = ws.activation_workspace().capacity_bytes();
  // A smaller request for the other variant leaves the sizes alone. Callers can't read the current
  // tile's size from these buffers, since they report capacity.
  ws.EnsureCapacity(kXTrans, 40, 40, 40 * 40 * 3);
  EXPECT_EQ(ws.rgb_buffer().rows, 1024);
  EXPECT_EQ(ws.rgb_buffer().cols, 1138);
  EXPECT_EQ(ws.input_buffer().size(), size_t{1086} * 1200 * 3);
  EXPECT_EQ(ws.activation_workspace().capacity_bytes(), capacity);
  EXPECT_EQ(ws.generation(), 2u);
}

TEST_F(Workspace, ArenaGrowthAfterARunAndAWrongTypedBuffer) {
  NeuralDemosaicWorkspace ws;
  ws.EnsureCapacity(kBayer, 36, 36, 36 * 36 * 3);
  // A run leaves its activations allocated until the next one starts.
  ws.activation_workspace().Allocate(256, 256);
  ws.EnsureCapacity(kBayer, 200, 200, 200 * 200 * 3);
  EXPECT_GE(ws.activation_workspace().capacity_bytes(), BayerNeuralCfa::EstimateWorkspaceBytes(200, 200, 1));
  EXPECT_EQ(ws.generation(), 2u);

  float gray[4] = {};
  // The owned memory is released first, because the header is then overwritten by one that merely
  // wraps a local array and doesn't own it.
  cuda::ReleaseGpuMat(ws.rgb_buffer(), nullptr);
  ws.rgb_buffer() = cv::cuda::GpuMat(2, 2, CV_32FC1, gray);  // not RGB: replaced at the output size
  // The input buffer is already larger than 20 * 24 * 3, so the wrong type alone is reason enough
  // to replace the RGB buffer. The output is 18 smaller each way: 2 × 6.
  ws.EnsureCapacity(kXTrans, 20, 24, 20 * 24 * 3);
  EXPECT_EQ(ws.rgb_buffer().type(), CV_32FC3);
  EXPECT_EQ(ws.rgb_buffer().rows, 2);
  EXPECT_EQ(ws.rgb_buffer().cols, 6);
  EXPECT_EQ(ws.generation(), 3u);
}

TEST_F(Workspace, AllocationFailuresAndEmptyOutputs) {
  NeuralDemosaicWorkspace ws;
  EXPECT_EQ(ErrorOf([&] { ws.EnsureCapacity(kBayer, 30, 40, 30 * 40 * 3); }),
            "NeuralDemosaicWorkspace::EnsureCapacity: input produces empty RGB output");
  fake::FailCall("cudaMalloc", cudaErrorMemoryAllocation);
  EXPECT_EQ(ErrorOf([&] { ws.EnsureCapacity(kBayer, 36, 36, 36 * 36 * 3); }),
            std::string("DeviceBuffer::cudaMalloc: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
  // The generation may rise only once allocation has succeeded; a failed call leaves it at 0.
  EXPECT_EQ(ws.generation(), 0u);
}

TEST_F(Workspace, BorrowedMemoryIsCheckedNeverAllocated) {
  const size_t input_elements = 64 * 64 * 3;
  const size_t arena_bytes = BayerNeuralCfa::EstimateWorkspaceBytes(64, 64, 1);
  // DeviceArray counts floats while the arena size is in bytes, hence the division by 4, with one
  // more float to cover a remainder.
  DeviceArray input(input_elements), arena(arena_bytes / 4 + 1), rgb(30 * 30 * 3);
  NeuralDemosaicWorkspace ws;
  const char* empty_region = "NeuralDemosaicWorkspace::BindExternal: null or empty region";
  struct Bind {
    const char* name;
    float* input;
    size_t input_elements;
    void* arena;
    size_t arena_bytes;
    void* rgb;
    int rows, cols;
  };
  // Each row breaks one argument and keeps the others valid, so no check can hide behind another.
  const Bind refused[] = {
      {"rows_0", input.data(), input_elements, arena.data(), arena_bytes, rgb.data(), 0, 30},
      {"cols_negative", input.data(), input_elements, arena.data(), arena_bytes, rgb.data(), 30, -1},
      {"null_input", nullptr, input_elements, arena.data(), arena_bytes, rgb.data(), 30, 30},
      {"no_input_elements", input.data(), 0, arena.data(), arena_bytes, rgb.data(), 30, 30},
      {"null_arena", input.data(), input_elements, nullptr, arena_bytes, rgb.data(), 30, 30},
      {"no_arena_bytes", input.data(), input_elements, arena.data(), 0, rgb.data(), 30, 30},
      {"null_rgb", input.data(), input_elements, arena.data(), arena_bytes, nullptr, 30, 30},
  };
  for (const Bind& b : refused)
    EXPECT_EQ(
        ErrorOf([&] { ws.BindExternal(b.input, b.input_elements, b.arena, b.arena_bytes, b.rgb, b.rows, b.cols); }),
        empty_region)
        << b.name;
  EXPECT_FALSE(ws.borrowed());
  EXPECT_EQ(ws.generation(), 0u);

  // Taken after the caller's arrays exist. Binding, the capacity checks and the release must
  // neither add to this count nor lower it.
  const size_t allocations = fake::LiveAllocationCount();
  ws.BindExternal(input.data(), input_elements, arena.data(), arena_bytes, rgb.data(), 30, 30);
  EXPECT_TRUE(ws.borrowed());
  EXPECT_EQ(ws.generation(), 1u);
  EXPECT_EQ(ws.input_buffer().data(), input.data());
  EXPECT_EQ(ws.rgb_buffer().data, static_cast<void*>(rgb.data()));
  // Borrowed RGB rows are packed without padding: 30 pixels of 12 bytes, a step of 360.
  EXPECT_EQ(ws.rgb_buffer().step, size_t{30} * 12);
  EXPECT_EQ(ws.rgb_buffer().type(), CV_32FC3);
  // Despite its name, the count includes borrowed regions while they are bound.
  EXPECT_EQ(ws.OwnedDeviceBytes(), arena_bytes + 4 * input_elements + 30 * 30 * 12);

  ws.EnsureCapacity(kBayer, 64, 64, input_elements);  // output 30 × 30: fits exactly
  EXPECT_EQ(ws.generation(), 1u);
  const char* too_small = "NeuralDemosaicWorkspace::EnsureCapacity: borrowed develop scratch is too small";
  // 66 * 64 * 3 = 12672 elements exceed the 12288 lent. The next call is over by a single element.
  // The X-Trans call needs just 7500, so there the input region is not what is too small.
  EXPECT_EQ(ErrorOf([&] { ws.EnsureCapacity(kBayer, 66, 64, 66 * 64 * 3); }), too_small);
  EXPECT_EQ(ErrorOf([&] { ws.EnsureCapacity(kBayer, 64, 64, input_elements + 1); }), too_small);
  EXPECT_EQ(ErrorOf([&] { ws.EnsureCapacity(kXTrans, 50, 50, 50 * 50 * 3); }), too_small);
  EXPECT_EQ(fake::LiveAllocationCount(), allocations);

  // Releasing drops the views and leaves the generation at 1; it moves again when the workspace
  // next allocates memory of its own.
  ws.ReleaseBorrowed();
  EXPECT_FALSE(ws.borrowed());
  EXPECT_EQ(ws.generation(), 1u);
  EXPECT_EQ(ws.input_buffer().size(), 0u);
  EXPECT_TRUE(ws.rgb_buffer().empty());
  EXPECT_EQ(ws.OwnedDeviceBytes(), 0u);
  EXPECT_EQ(fake::LiveAllocationCount(), allocations);  // the caller's memory stays
  ws.EnsureCapacity(kBayer, 36, 36, 36 * 36 * 3);
  EXPECT_EQ(ws.generation(), 2u);
  EXPECT_NE(ws.input_buffer().data(), input.data());
}

// A bind is all or nothing. The arena is the part that can refuse, so it has to decide before the
// input and RGB buffers are replaced; otherwise a refusal would leave the workspace half borrowed.
TEST_F(Workspace, RefusedBindLeavesEverythingAsItWas) {
  NeuralDemosaicWorkspace ws;
  ws.EnsureCapacity(kBayer, 36, 36, 36 * 36 * 3);
  ws.activation_workspace().Allocate(64, 256);  // a run's activations are live
  const float* input = ws.input_buffer().data();
  const void* rgb = ws.rgb_buffer().data;
  DeviceArray lent(4096);
  // The regions don't overlap: 1024 floats of input, 4096 bytes (1024 floats) of arena, then 4 * 4
  // * 3 = 48 floats of RGB from element 2048. The live allocation is thus the one reason to
  // refuse.
  EXPECT_EQ(ErrorOf([&] { ws.BindExternal(lent.data(), 1024, lent.data() + 1024, 4096, lent.data() + 2048, 4, 4); }),
            "TransientBufferArena::BindExternalMemory: cannot replace slabs while allocations are live");
  EXPECT_EQ(ws.input_buffer().data(), input);
  EXPECT_EQ(ws.input_buffer().size(), size_t{36} * 36 * 3);
  EXPECT_EQ(ws.rgb_buffer().data, rgb);
  EXPECT_FALSE(ws.borrowed());
  EXPECT_EQ(ws.generation(), 1u);

  const size_t owned = ws.OwnedDeviceBytes();
  // Without a check for borrowed state this call would drop the workspace's own buffers.
  ws.ReleaseBorrowed();  // not borrowed: nothing happens
  EXPECT_EQ(ws.OwnedDeviceBytes(), owned);
  EXPECT_EQ(ws.input_buffer().data(), input);

  // Once the arena has no live allocations, the same bind succeeds.
  ws.activation_workspace().Reset();
  ws.BindExternal(lent.data(), 1024, lent.data() + 1024, 4096, lent.data() + 2048, 4, 4);
  EXPECT_TRUE(ws.borrowed());
  EXPECT_EQ(ws.generation(), 2u);
  // The lent slab replaces the owned one instead of joining it, and the arena must not free it.
  EXPECT_EQ(ws.activation_workspace().slabs().size(), 1u);
  EXPECT_FALSE(ws.activation_workspace().slabs()[0].slab.owned());
}

TEST_F(Workspace, DestructionFreesOnlyOwnedMemory) {
  const size_t before = fake::LiveAllocationCount();
  {
    NeuralDemosaicWorkspace ws;
    ws.EnsureCapacity(kXTrans, 24, 24, 24 * 24 * 3);
    // One allocation each for the input buffer, the arena and the RGB image. The inner scope runs
    // the destructor before the count is compared again.
    EXPECT_EQ(fake::LiveAllocationCount(), before + 3);
  }
  EXPECT_EQ(fake::LiveAllocationCount(), before);
}

}  // namespace
}  // namespace orvane::CUDA
