/*
 * Hashes a seed, a counter and an index to 64 bits without keeping state, so values can be
 * computed in any order and repeated exactly.
 */
#include <orvane/cuda/counter_prng.h>

namespace orvane::cuda {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
// MixBits maps 0 to 0; this offset gives counter 0 a nonzero term.
constexpr std::uint64_t kCounterOffset = 0xD1B54A32D192ED03ull;
// Mix64(kCounterOffset): the counter's term when the counter is 0.
constexpr std::uint64_t kCounterZeroTerm = 0x8209B480FAED1B10ull;

constexpr std::uint64_t MixBits(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
// Stops the build if the constant and MixBits drift apart.
static_assert(MixBits(kCounterOffset) == kCounterZeroTerm);

constexpr std::uint64_t Finish(std::uint64_t seed, std::uint64_t counter_term, std::uint64_t index) {
  return MixBits(((seed + kGolden) ^ counter_term) + index * kGolden);
}

}  // namespace

std::uint64_t Mix64(std::uint64_t x) { return MixBits(x); }

std::uint64_t CounterHash(std::uint64_t seed, std::uint64_t counter, std::uint64_t index) {
  return Finish(seed, MixBits(counter + kCounterOffset), index);
}

// Equals CounterHash(seed, 0, 0).
std::uint64_t PrngSelfCheckValue(std::uint64_t seed) { return Finish(seed, kCounterZeroTerm, 0); }

}  // namespace orvane::cuda
