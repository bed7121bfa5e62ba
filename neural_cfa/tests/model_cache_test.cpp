// The model cache: directory and file failures as text, loading once, resident sizes, and
// networks that stay alive for a thread that still holds one after Unload.

#include "orvane/neural_cfa/neural_cfa_model_cache.h"

#include "orvane/testing/scoped_env.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/working_directory_guard.h"
#include "support/weight_files.h"

#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace orvane {
namespace {

namespace fake = orvane::fake_cuda;
namespace fs = std::filesystem;
using neural_cfa::test::Fixture;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WorkingDirectoryGuard;
using testing::WeightVariant;

// Load failures are reported as a false return plus LastError. The tests also count device
// allocations, which is why the runtime is reset before each one.
class ModelCache : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  // Writes the variant's fixture into the test directory, changed by `change`.
  void WriteWeights(WeightVariant variant, const std::function<void(testing::WeightFixture&)>& change = {}) {
    // A copy, so that a change made for one test doesn't reach the fixture other tests use. An
    // empty function tests false and leaves the weights as they are.
    auto fixture = Fixture(variant);
    if (change) change(fixture);
    fixture.WriteTo(dir_.path() / testing::WeightFileName(variant));
  }
  NeuralCfaLoadOptions Options() const { return NeuralCfaLoadOptions{dir_.path(), nullptr}; }

  // Hides a model directory set in the environment of whoever runs the tests. Members are
  // destroyed in reverse order, so the cache goes first, while its directory still exists.
  const ScopedEnv no_model_dir_{"ORVANE_NEURALCFA_MODEL_DIR", std::nullopt};
  TempDir dir_;
  NeuralCfaModelCache cache_;
};

TEST_F(ModelCache, MissingWeightFileNamesThePath) {
  EXPECT_FALSE(cache_.EnsureLoaded(NeuralCfaVariant::Bayer, Options()));
  EXPECT_EQ(cache_.LastError(), "NeuralCfa weight file missing: " + (dir_.path() / "bayer.safetensors").string());
  // The path now exists, so a plain existence check would accept it; the cache has to ask for a
  // regular file.
  fs::create_directories(dir_.path() / "xtrans.safetensors");  // a directory is not a weight file
  EXPECT_FALSE(cache_.EnsureLoaded(NeuralCfaVariant::XTrans, Options()));
  EXPECT_EQ(cache_.LastError(), "NeuralCfa weight file missing: " + (dir_.path() / "xtrans.safetensors").string());
}

TEST_F(ModelCache, NoDirectoryFound) {
  fs::path resolved;
  bool loaded = false;
  {
    // Running inside the empty temporary directory keeps a models folder in the original working
    // directory from being found. One beside the program itself can't be hidden this way, so the
    // test skips in that case.
    const WorkingDirectoryGuard cwd(dir_.path());
    resolved = NeuralCfaModelCache::ResolveModelDir({});
    loaded = cache_.EnsureLoaded(NeuralCfaVariant::Bayer, NeuralCfaLoadOptions{});
  }
  if (!resolved.empty()) GTEST_SKIP() << "a models folder beside this test program: " << resolved;
  EXPECT_FALSE(loaded);
  EXPECT_EQ(cache_.LastError(),
            "NeuralCfa model directory not found (set ORVANE_NEURALCFA_MODEL_DIR or pass "
            "NeuralCfaLoadOptions::model_dir)");
}

TEST_F(ModelCache, EnvironmentNamesTheDirectory) {
  WriteWeights(WeightVariant::XTrans);
  {
    // Overrides the fixture's unset variable for this block. The check after it runs with the
    // variable unset again, so there the explicit option alone supplies the directory.
    const ScopedEnv named("ORVANE_NEURALCFA_MODEL_DIR", dir_.path().string());
    EXPECT_TRUE(cache_.EnsureLoaded(NeuralCfaVariant::XTrans, NeuralCfaLoadOptions{}));
  }
  EXPECT_EQ(NeuralCfaModelCache::ResolveModelDir(Options()), dir_.path());
}

// A request for a variant that is already present returns true without touching the disk or
// LastError, so an error about the other variant survives it.
TEST_F(ModelCache, LoadsOnceAndKeepsAnOlderError) {
  EXPECT_THROW(cache_.Bayer(), std::runtime_error);
  try {
    cache_.Bayer();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NeuralCfaModelCache::Bayer: variant not loaded");
  }
  WriteWeights(WeightVariant::Bayer);
  EXPECT_TRUE(cache_.EnsureLoaded(NeuralCfaVariant::Bayer, Options()));
  EXPECT_EQ(cache_.LastError(), "");
  EXPECT_FALSE(cache_.EnsureLoaded(NeuralCfaVariant::XTrans, Options()));
  const std::string xtrans_error = cache_.LastError();

  // With the file gone and the call log cleared, a second load would show up as a failure or as a
  // new allocation.
  fs::remove(dir_.path() / "bayer.safetensors");
  fake::ClearCalls();
  EXPECT_TRUE(cache_.EnsureLoaded(NeuralCfaVariant::Bayer, Options()));  // present: the disk is not read
  EXPECT_EQ(fake::CountCalls("cudaMalloc"), 0u);
  EXPECT_EQ(cache_.LastError(), xtrans_error);
  EXPECT_TRUE(cache_.Bayer()->weights_loaded());
}

TEST_F(ModelCache, RefusedWeightsLeaveTheVariantAbsent) {
  // Just one metadata value differs, so the refusal comes from checking the metadata against the
  // 1024 the Bayer network expects. No device memory may stay behind.
  WriteWeights(WeightVariant::Bayer, [](auto& f) { f.metadata["tile_step"] = "1020"; });
  EXPECT_FALSE(cache_.EnsureLoaded(NeuralCfaVariant::Bayer, Options()));
  EXPECT_EQ(cache_.LastError(), "BayerNeuralCfa: metadata 'tile_step' expected '1024', got '1020'");
  EXPECT_FALSE(cache_.IsLoaded(NeuralCfaVariant::Bayer));
  EXPECT_EQ(fake::LiveAllocationCount(), 0u);

  // A safetensors file starts with an 8-byte header length, so 7 bytes are one too few to read it.
  dir_.write("xtrans.safetensors", std::string(7, '\0'));
  EXPECT_FALSE(cache_.EnsureLoaded(NeuralCfaVariant::XTrans, Options()));
  EXPECT_EQ(cache_.LastError(),
            "safetensors: truncated file (no header_len): " + (dir_.path() / "xtrans.safetensors").string());

  WriteWeights(WeightVariant::Bayer);
  EXPECT_TRUE(cache_.EnsureLoaded(NeuralCfaVariant::Bayer, Options()));
  // An actual load clears the earlier error, unlike a request for a variant that is already
  // loaded.
  EXPECT_EQ(cache_.LastError(), "");
}

TEST_F(ModelCache, ResidentBytesFollowLoadsAndUnloads) {
  WriteWeights(WeightVariant::Bayer);
  WriteWeights(WeightVariant::XTrans);
  EXPECT_EQ(cache_.ResidentWeightBytes(), 0u);
  ASSERT_TRUE(cache_.EnsureLoaded(NeuralCfaVariant::Bayer, Options()));
  ASSERT_TRUE(cache_.EnsureLoaded(NeuralCfaVariant::XTrans, Options()));
  // The sum of both networks: 156,348 bytes for Bayer and 134,524 for X-Trans, the latter being
  // what remains after the Bayer unload.
  EXPECT_EQ(cache_.ResidentWeightBytes(), 290'872u);
  cache_.Unload(NeuralCfaVariant::Bayer);
  EXPECT_EQ(cache_.ResidentWeightBytes(), 134'524u);
  EXPECT_FALSE(cache_.IsLoaded(NeuralCfaVariant::Bayer));
  cache_.UnloadAll();
  EXPECT_EQ(cache_.ResidentWeightBytes(), 0u);
  EXPECT_EQ(fake::LiveAllocationCount(), 0u);
}

// Unload gives up the cache's own reference, and the weights are freed when the last shared_ptr
// goes. A thread in the middle of a run can therefore keep its network while another unloads it.
TEST_F(ModelCache, UnloadDoesNotFreeANetworkStillHeld) {
  WriteWeights(WeightVariant::XTrans);
  ASSERT_TRUE(cache_.EnsureLoaded(NeuralCfaVariant::XTrans, Options()));
  std::shared_ptr<const XTransNeuralCfa> held = cache_.XTrans();
  cache_.Unload(NeuralCfaVariant::XTrans);
  EXPECT_FALSE(cache_.IsLoaded(NeuralCfaVariant::XTrans));
  // The live bytes equal the network's weights exactly, so nothing else from the load is still
  // allocated.
  EXPECT_EQ(fake::LiveAllocationBytes(), 134'524u) << "the held network's weights were freed";
  EXPECT_EQ(held->ResidentWeightBytes(), 134'524u);
  held.reset();
  EXPECT_EQ(fake::LiveAllocationCount(), 0u);
}

// Threads that lose the race must still get true, and they must find the network loaded by the
// winner instead of loading it again.
TEST_F(ModelCache, ConcurrentRequestsLoadOnce) {
  WriteWeights(WeightVariant::Bayer);
  std::vector<std::thread> threads;
  std::atomic<int> loaded{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (cache_.EnsureLoaded(NeuralCfaVariant::Bayer, Options())) loaded += 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded.load(), 4);
  // One Bayer load makes 23 device allocations; a second load would raise the count even if its
  // result were thrown away.
  EXPECT_EQ(fake::CountCalls("cudaMalloc"), 23u) << "the network was loaded more than once";
}

TEST(ModelCacheInstance, IsOneObject) { EXPECT_EQ(&NeuralCfaModelCache::Instance(), &NeuralCfaModelCache::Instance()); }

}  // namespace
}  // namespace orvane
