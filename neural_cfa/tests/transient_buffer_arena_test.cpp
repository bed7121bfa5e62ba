// The arena's bump allocation, slab sizing, reservation and rebinding over host memory.

#include "orvane/neural_cfa/transient_buffer_arena.h"

#include "orvane/testing/error_of.h"
#include "support/host_slab_backend.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orvane {
namespace {

using neural_cfa::test::host_slab_counters;
using neural_cfa::test::HostSlabBackend;
using Arena = TransientBufferArena<HostSlabBackend>;

constexpr size_t MiB = size_t{1} << 20;

using orvane::testing::ErrorOf;

// The counters are shared by the whole process, so each test starts by zeroing them. TearDown runs
// after the test body's arena has been destroyed, so live bytes left at that point belong to a
// slab nobody freed.
class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { host_slab_counters() = {}; }
  void TearDown() override { EXPECT_EQ(host_slab_counters().live_bytes, 0u) << "an owned slab leaked"; }
};

// An alignment of 3 is accepted with zero bytes and refused with one, which pins the order of the
// checks: the empty request returns null first. Zero is refused as an alignment too.
TEST_F(ArenaTest, ZeroBytesNeedNoValidAlignment) {
  Arena arena;
  EXPECT_EQ(arena.Allocate(0, 3), nullptr);
  EXPECT_TRUE(arena.slabs().empty());
  EXPECT_EQ(ErrorOf([&] { arena.Allocate(1, 3); }), "TransientBufferArena::Allocate: alignment must be a power of two");
  EXPECT_EQ(ErrorOf([&] { arena.Allocate(1, 0); }), "TransientBufferArena::Allocate: alignment must be a power of two");
}

TEST_F(ArenaTest, BumpsWithinOnePooledSlab) {
  Arena arena;
  char* base = static_cast<char*>(arena.Allocate(100, 256));
  ASSERT_EQ(arena.slabs().size(), 1u);
  EXPECT_EQ(base, arena.slabs()[0].slab.DevicePointer());
  EXPECT_EQ(arena.slabs()[0].capacity, 16 * MiB);
  EXPECT_EQ(arena.stage_stats().grow_count, 1u);
  // 16 MiB is 16,777,216 bytes, less the 100 in use.
  EXPECT_EQ(arena.remaining_bytes(), 16'777'116u);

  EXPECT_EQ(arena.Allocate(100, 256), base + 256);
  // The second block starts at 256, the next multiple after 100, which costs 156 bytes of padding.
  // used_bytes counts padding (256 + 100 = 356), while allocated_bytes counts only what was asked
  // for (200).
  EXPECT_EQ(arena.stage_stats().padding_bytes, 156u);
  EXPECT_EQ(arena.stage_stats().allocated_bytes, 200u);
  EXPECT_EQ(arena.stage_stats().largest_allocation, 100u);
  EXPECT_EQ(arena.used_bytes(), 356u);
  EXPECT_EQ(arena.stage_stats().grow_count, 1u);
}

// One byte over 16 MiB gets a 64 MiB slab. The second request is larger than that whole slab, so
// it needs another, and one byte over 64 MiB gets 128 MiB.
TEST_F(ArenaTest, PooledSlabSizesRoundUp) {
  Arena arena;
  arena.Allocate(16 * MiB + 1, 256);
  arena.Allocate(64 * MiB + 1, 256);
  ASSERT_EQ(arena.slabs().size(), 2u);
  EXPECT_EQ(arena.slabs()[0].capacity, 64 * MiB);
  EXPECT_EQ(arena.slabs()[1].capacity, 128 * MiB);
  EXPECT_EQ(arena.stage_stats().grow_count, 2u);
}

TEST_F(ArenaTest, ReserveMakesOneExactSlab) {
  Arena arena;
  arena.Reserve(10 * MiB);
  ASSERT_EQ(arena.slabs().size(), 1u);
  EXPECT_EQ(arena.capacity_bytes(), 10 * MiB);
  // A reservation is not counted as growth; grow_count rises only when Allocate has to add a slab.
  EXPECT_EQ(arena.stage_stats().grow_count, 0u);

  // 12 MiB do not fit in the 10 MiB slab: first fit moves on to a new pooled slab.
  arena.Allocate(12 * MiB, 256);
  ASSERT_EQ(arena.slabs().size(), 2u);
  EXPECT_EQ(arena.slabs()[1].capacity, 16 * MiB);
  // The slab that was passed over stays untouched and is not charged for the attempt.
  EXPECT_EQ(arena.slabs()[0].used, 0u);
}

TEST_F(ArenaTest, ReserveGrowsOnlyWithoutLiveAllocations) {
  Arena arena;
  arena.Reserve(4 * MiB);
  arena.Allocate(1024, 256);
  const int created = host_slab_counters().created;

  arena.Reserve(2 * MiB);  // less than the capacity: nothing changes, even with live allocations
  EXPECT_EQ(host_slab_counters().created, created);
  EXPECT_EQ(arena.stage_stats().allocated_bytes, 1024u);

  // Growing replaces the slab, which would leave the live 1024-byte block dangling, so the arena
  // refuses until Reset.
  EXPECT_EQ(ErrorOf([&] { arena.Reserve(8 * MiB); }),
            "TransientBufferArena::Reserve: cannot grow while allocations are live; Reset() first or Reserve peak "
            "size before Allocate");
  arena.Reset();
  arena.Reserve(8 * MiB);
  ASSERT_EQ(arena.slabs().size(), 1u);
  EXPECT_EQ(arena.capacity_bytes(), 8 * MiB);
  // The 4 MiB slab was freed and one 8 MiB slab took its place; the sizes are not added together.
  EXPECT_EQ(host_slab_counters().freed, 1);
}

TEST_F(ArenaTest, ReserveZeroOnAnEmptyArenaOnlyClearsStatistics) {
  Arena arena;
  arena.Reserve(0);
  EXPECT_TRUE(arena.slabs().empty());
  EXPECT_EQ(host_slab_counters().created, 0);
}

TEST_F(ArenaTest, PooledResetRewindsAndKeepsTheMemory) {
  Arena arena;
  void* first = arena.Allocate(4096, 256);
  arena.Allocate(4096, 256);
  arena.Reset();
  EXPECT_EQ(arena.used_bytes(), 0u);
  EXPECT_EQ(arena.stage_stats().allocated_bytes, 0u);
  EXPECT_EQ(arena.stage_stats().grow_count, 0u);
  // Getting the first address again, with still one slab created, shows that Reset moved the
  // offset back and did not return memory.
  EXPECT_EQ(arena.Allocate(4096, 256), first);
  EXPECT_EQ(host_slab_counters().created, 1);
}

// Each capacity is the request rounded up to its own alignment: 100 at 256 gives 256, 100 at 64
// gives 128, and 300 at 1 stays 300. Under this policy Reset frees the slabs where the pooled one
// rewinds them, and Reserve is refused even for one byte.
TEST_F(ArenaTest, ExactReleaseGivesEachAllocationItsOwnSlab) {
  Arena arena(TransientBufferPolicy::ExactRelease);
  arena.Allocate(100, 256);
  arena.Allocate(100, 64);
  arena.Allocate(300, 1);
  ASSERT_EQ(arena.slabs().size(), 3u);
  EXPECT_EQ(arena.slabs()[0].capacity, 256u);
  EXPECT_EQ(arena.slabs()[1].capacity, 128u);
  EXPECT_EQ(arena.slabs()[2].capacity, 300u);
  arena.Reset();
  EXPECT_TRUE(arena.slabs().empty());
  EXPECT_EQ(host_slab_counters().freed, 3);
  EXPECT_EQ(ErrorOf([&] { arena.Reserve(1); }),
            "TransientBufferArena::Reserve: ExactRelease allocates only at Allocate");
}

TEST_F(ArenaTest, BorrowedRegionIsUsedAndNeverFreed) {
  // Declared before the arena so that it is destroyed after it; the arena only borrows these
  // bytes.
  std::vector<char> region(MiB);
  Arena arena;
  arena.BindExternalMemory(region.data(), MiB);
  EXPECT_EQ(arena.Allocate(1000, 256), region.data());

  // Rebinding is refused while a block is live, even for the very same region.
  EXPECT_EQ(ErrorOf([&] { arena.BindExternalMemory(region.data(), MiB); }),
            "TransientBufferArena::BindExternalMemory: cannot replace slabs while allocations are live");
  arena.Reset();

  // 2 MiB do not fit in the borrowed megabyte: an owned slab is appended beside it.
  arena.Allocate(2 * MiB, 256);
  ASSERT_EQ(arena.slabs().size(), 2u);
  EXPECT_FALSE(arena.slabs()[0].slab.owned());
  EXPECT_EQ(arena.slabs()[1].capacity, 16 * MiB);

  arena.Reset();
  arena.ReleaseDeviceMemory();
  EXPECT_TRUE(arena.slabs().empty());
  // Only the appended 16 MiB slab appears in the counts. The region belongs to a vector, so
  // handing it to std::free would corrupt the heap.
  EXPECT_EQ(host_slab_counters().created, 1);
  EXPECT_EQ(host_slab_counters().freed, 1);
}

TEST_F(ArenaTest, BindingNothingLeavesTheArenaEmpty) {
  Arena arena;
  arena.Reserve(MiB);
  // A null pointer binds no slab even with a non-zero size, yet the slab reserved before is still
  // dropped, hence the one free.
  arena.BindExternalMemory(nullptr, MiB);
  EXPECT_TRUE(arena.slabs().empty());
  EXPECT_EQ(host_slab_counters().freed, 1);
}

TEST_F(ArenaTest, GrowingReserveDropsTheBorrowedRegion) {
  std::vector<char> region(4096);
  Arena arena;
  arena.BindExternalMemory(region.data(), region.size());
  arena.Reserve(MiB);
  ASSERT_EQ(arena.slabs().size(), 1u);
  EXPECT_TRUE(arena.slabs()[0].slab.owned());
  // The capacity is exactly 1 MiB, not 1 MiB + 4096, so the borrowed slab was replaced and not
  // kept beside the new one.
  EXPECT_EQ(arena.capacity_bytes(), MiB);
}

TEST_F(ArenaTest, FailedSlabCreationLeavesTheArenaAsItWas) {
  Arena arena;
  void* p = arena.Allocate(100, 256);
  // The backend clears this flag as it throws, so just one creation fails. The request must exceed
  // the 16 MiB slab, or CreateSlab would not be called and the flag would stay set for a later
  // test.
  HostSlabBackend::fail_next_create = true;
  EXPECT_EQ(ErrorOf([&] { arena.Allocate(17 * MiB, 256); }), "HostSlabBackend::CreateSlab: out of memory");
  EXPECT_EQ(arena.slabs().size(), 1u);
  EXPECT_EQ(arena.used_bytes(), 100u);
  EXPECT_NE(p, nullptr);
}

TEST_F(ArenaTest, BudgetOverflowCarriesTheStateText) {
  Arena arena;
  arena.Allocate(100, 256);
  // The request fits in size_t by itself, but added to the 16 MiB already held it would wrap, so
  // the arena must report an error before it sizes a slab. In the text, unused_tail is 16777216 −
  // 100 = 16777116.
  const std::string message = ErrorOf([&] { arena.Allocate(std::numeric_limits<size_t>::max() - 1000, 256); });
  EXPECT_EQ(message, "TransientBufferArena: allocation would exceed transient budget: requested=" +
                         std::to_string(std::numeric_limits<size_t>::max() - 1000) +
                         " used=100 capacity=16777216 slabs=1 largest=100 padding=0 unused_tail=16777116 grow=1");
}

}  // namespace
}  // namespace orvane
