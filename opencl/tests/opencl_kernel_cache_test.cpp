// Per-thread kernels on PoCL. Runs with ORVANE_OPENCL_DEVICE=pthread.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvane/opencl/compute_hub.h"
#include "orvane/opencl/opencl_api_counters.h"
#include "orvane/opencl/opencl_kernel_cache.h"
#include "orvane/opencl/shader_forge.h"
#include "orvane/testing/error_of.h"
#include "orvane/testing/temp_dir.h"

namespace orvane {
namespace {

// Checks that kernels are cached per thread, against a real context and one program with three
// small kernels that the suite registers once. Most requests run through OnFreshThread(), whose
// thread starts with nothing cached and is joined before the call returns, so the kernels released
// at its end are gone by then. The create and hit counts are running totals across threads, so the
// tests compare differences. The key type is tested by itself, without a context.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

std::string GetKernelError(std::string_view program, std::string_view kernel) {
  return orvane::testing::ErrorOf(
      [=] { OpenClKernelCache::Instance().GetKernel(program, kernel); });
}

class OpenClKernelCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The hub comes first because building a program needs its context, and ShaderForge remembers
    // a failed build for the rest of the process.
    ComputeHub::Instance().Initialize({});
    // Static, because a plain local would be destroyed when this function returns, before a test
    // asks for its first kernel.
    static const orvane::testing::TempDir sources;
    const auto path = sources.write("cache.cl",
                                    "__kernel void k1(__global int* a) { a[0] = 1; }\n"
                                    "__kernel void k2(__global int* a) { a[0] = 2; }\n"
                                    "__kernel void k3(__global int* a) { a[0] = 3; }\n");
    ShaderForge::Instance().RegisterProgram({"cache_prog", {path}, "", false});
  }
};

TEST_F(OpenClKernelCacheTest, EachThreadGetsItsOwnKernel) {
  auto& cache = OpenClKernelCache::Instance();
  const auto creates = cache.CreateCount();
  const auto hits = cache.HitCount();
  cl_kernel first = nullptr;
  cl_kernel second = nullptr;
  // The first thread lives until the second has its kernel: a thread's kernels are released
  // when it ends, and a released handle's address may come back for the next one.
  std::promise<void> first_made;
  std::promise<void> second_made;
  std::thread holder([&] {
    first = cache.GetKernel("cache_prog", "k1");
    first_made.set_value();
    second_made.get_future().wait();
  });
  first_made.get_future().wait();
  OnFreshThread([&] {
    // The holder thread has k1 at this moment, yet this thread must not see it.
    EXPECT_FALSE(cache.IsCached("cache_prog", "k1"));
    second = cache.GetKernel("cache_prog", "k1");
    EXPECT_TRUE(cache.IsCached("cache_prog", "k1"));
  });
  // Lets the holder end only now that both handles exist. Without this call it would wait forever
  // and the join below would hang.
  second_made.set_value();
  holder.join();
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(cache.CreateCount() - creates, 2u);
  // Neither request was a hit, and the IsCached() calls do not count as hits, even the one that
  // found the kernel.
  EXPECT_EQ(cache.HitCount() - hits, 0u);
  EXPECT_FALSE(cache.IsCached("cache_prog", "k1"));  // this thread never asked
}

TEST_F(OpenClKernelCacheTest, ASecondRequestOnTheSameThreadIsAHit) {
  auto& cache = OpenClKernelCache::Instance();
  OnFreshThread([&] {
    const cl_kernel kernel = cache.GetKernel("cache_prog", "k2");
    // Read after the first request, so the differences below cover only the repeated one.
    const auto creates = cache.CreateCount();
    const auto hits = cache.HitCount();
    EXPECT_EQ(cache.GetKernel("cache_prog", "k2"), kernel);
    EXPECT_EQ(cache.HitCount() - hits, 1u);
    EXPECT_EQ(cache.CreateCount(), creates);

    char name[16] = {};
    // Passing one byte less than the buffer holds leaves the last zero in place, so the name is
    // terminated in any case.
    ASSERT_EQ(clGetKernelInfo(kernel, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, nullptr),
              CL_SUCCESS);
    EXPECT_STREQ(name, "k2");
  });
}

TEST_F(OpenClKernelCacheTest, FailuresAreNotCached) {
  auto& cache = OpenClKernelCache::Instance();
  const auto creates = cache.CreateCount();
  // -46 is CL_INVALID_KERNEL_NAME: the program builds, but has no such kernel.
  const std::string expected =
      "OpenClKernelCache: failed to create kernel 'nope' from program 'cache_prog': OpenCL error "
      "-46";
  EXPECT_EQ(GetKernelError("cache_prog", "nope"), expected);
  EXPECT_EQ(GetKernelError("cache_prog", "nope"), expected);
  EXPECT_FALSE(cache.IsCached("cache_prog", "nope"));
  // An unknown program fails in ShaderForge, and its message arrives without the cache's own
  // prefix.
  EXPECT_EQ(GetKernelError("ghost", "k1"), "ShaderForge: program is not registered: ghost");
  EXPECT_EQ(cache.CreateCount(), creates);
}

TEST_F(OpenClKernelCacheTest, AThreadsKernelsAreReleasedWhenItEnds) {
  OpenClApiCounterScope counting(true);
  const auto before = SnapshotOpenClApiCounters();
  OnFreshThread([] {
    auto& cache = OpenClKernelCache::Instance();
    for (const char* kernel : {"k1", "k2", "k3"}) {
      cache.GetKernel("cache_prog", kernel);
    }
    // A repeated request is a hit, so the thread makes four requests but creates three kernels.
    cache.GetKernel("cache_prog", "k3");
  });
  const auto delta = DeltaOpenClApiCounters(before, SnapshotOpenClApiCounters());
  EXPECT_EQ(delta.create_kernel, 3u);
  EXPECT_EQ(delta.release_kernel, 3u);
}

TEST(OpenClKernelCacheKey, HashesAndComparesBothNames) {
  using Cache = OpenClKernelCache;
  const Cache::Key key{"program", "kernel"};
  const Cache::KeyHash hash;
  // Both key forms must hash alike, or a lookup by KeyView would miss an entry stored under the
  // equal Key.
  EXPECT_EQ(hash(key), hash(Cache::KeyView{"program", "kernel"}));
  // The shift makes the order of the names count; a plain XOR would give a swapped pair the same
  // hash.
  EXPECT_EQ(hash(key),
            std::hash<std::string>{}("program") ^ (std::hash<std::string>{}("kernel") << 1));
  EXPECT_EQ(key, (Cache::Key{"program", "kernel"}));
  EXPECT_FALSE(key == (Cache::Key{"kernel", "program"}));
}

}  // namespace
}  // namespace orvane
