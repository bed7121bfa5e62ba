/*
 * Checks that SecretBuffer and wipe_string leave zeros behind in storage that held a secret.
 * Replacements for the array forms of operator new and delete remember the latest allocation of
 * one watched size and inspect its bytes just before they are freed. The tests read the resulting
 * counters, or look directly at a string's storage after it has been emptied.
 */
#include "runtime/secret_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// Array allocations of one watched size are followed to their release, where their bytes are
// checked: a secret buffer must be all zeros when it goes back to the allocator.
namespace {
// The hook recognises a buffer by this exact byte count, so the buffer under test must allocate
// neither more nor less.
constexpr std::size_t kWatchedSize = 4099;
std::atomic<void*> g_watched{nullptr};
std::atomic<int> g_released_zeroed{0};
std::atomic<int> g_released_dirty{0};

void check_release(void* p) noexcept {
  if (p == nullptr || g_watched.load() != p) return;
  // Cleared before the scan, so one allocation is counted once even if its address is handed out
  // again for another size.
  g_watched = nullptr;
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < kWatchedSize; ++i) {
    if (bytes[i] != 0) {
      ++g_released_dirty;
      return;
    }
  }
  ++g_released_zeroed;
}
}  // namespace

void* operator new[](std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // A later allocation of the same size replaces the earlier one, so one buffer is followed at a
  // time.
  if (size == kWatchedSize) g_watched = p;
  return p;
}
void operator delete[](void* p) noexcept {
  check_release(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  check_release(p);
  std::free(p);
}

namespace orvane::cortex::runtime {
namespace {

TEST(SecretBuffer, TakesTheSecretOverAndWipesTheSource) {
  std::string source(64, 'k');
  const auto capacity = source.capacity();
  // Kept from before the move, to show afterwards that source still owns the same storage; only
  // then are the bytes below read through it.
  const char* storage = source.data();
  SecretBuffer secret(std::move(source));
  EXPECT_EQ(secret.view(), std::string(64, 'k'));
  EXPECT_EQ(secret.capacity(), 64u);
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the wipe is the point
  ASSERT_EQ(source.data(), storage) << "the source's storage was swapped, not wiped";
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(storage[i], '\0') << "byte " << i;
}

TEST(SecretBuffer, IsZeroedOverItsWholeCapacityBeforeRelease) {
  for (int round = 0; round < 2; ++round) {
    g_released_zeroed = 0;
    g_released_dirty = 0;
    {
      // The temporary string gets its storage from plain operator new, not the array form, so only
      // the SecretBuffer's own array is watched.
      SecretBuffer secret(std::string(kWatchedSize, 's'));
      ASSERT_NE(g_watched.load(), nullptr);
      if (round == 1) {
        // Moving hands the storage on; the release happens once, from the new owner.
        SecretBuffer moved(std::move(secret));
        EXPECT_EQ(moved.size(), kWatchedSize);
        EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move)
      }
    }
    EXPECT_EQ(g_released_zeroed, 1) << "round " << round;
    EXPECT_EQ(g_released_dirty, 0) << "round " << round;
  }
}

TEST(SecretBuffer, CloneIsAnIndependentCopy) {
  SecretBuffer original(std::string_view("api-key"));
  SecretBuffer copy = original.clone();
  original = SecretBuffer();
  EXPECT_TRUE(original.empty());
  EXPECT_EQ(copy.view(), "api-key");
}

TEST(SecretBuffer, WipeStringZeroesTheWholeStorage) {
  std::string text(200, 'x');
  // Shrinking keeps the capacity, so old 'x' bytes remain beyond the tenth; a wipe limited to
  // size() would miss them.
  text.resize(10);
  const auto capacity = text.capacity();
  wipe_string(text);
  EXPECT_TRUE(text.empty());
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(text.data()[i], '\0') << "byte " << i;
}

}  // namespace
}  // namespace orvane::cortex::runtime
