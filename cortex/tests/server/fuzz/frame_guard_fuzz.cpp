// libFuzzer target: the connection gate's frame guard over any bytes from either side. The first
// two bytes choose small bounds (so the fuzzer reaches each of them); then each piece is a byte
// (bit 0: from the server; the rest: the piece's length), a byte of milliseconds the clock
// moves on, and the piece. A second guard is fed the same pieces one byte at a time: what the
// guard decides must not depend on how the bytes were cut, and it never holds more streams
// than its bound and the one that broke it. Each guard counts its resets in a window of all
// connections too, with a bound below its own.

#include "server/frame_guard.h"
#include "tests/support/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using orvane::cortex::server::FrameBounds;
using orvane::cortex::server::FrameGuard;
using orvane::cortex::server::ResetWindow;

bool same(const FrameGuard& a, const FrameGuard& b) {
  return a.opened() == b.opened() && a.refused_opening() == b.refused_opening() &&
         a.broken() == b.broken() && a.open_streams() == b.open_streams();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::cortex::testing::FuzzInput input(data, size);
  const std::uint8_t sizes = input.take_byte();
  const std::uint8_t counts = input.take_byte();
  const FrameBounds bounds{.header_block_bytes = 9 + std::size_t{sizes} * 16,
                           .open_streams = 1 + std::size_t{counts} % 16,
                           .resets_per_window = std::size_t{counts} / 16,
                           .reset_window = std::chrono::milliseconds(64)};
  ResetWindow all_whole(bounds.resets_per_window / 2, bounds.reset_window);
  ResetWindow all_bytewise(bounds.resets_per_window / 2, bounds.reset_window);
  FrameGuard whole(bounds, &all_whole);
  FrameGuard bytewise(bounds, &all_bytewise);
  FrameGuard::Clock::time_point now{};
  while (!input.rest().empty()) {
    const std::uint8_t head = input.take_byte();
    now += std::chrono::milliseconds(input.take_byte());
    const std::string_view piece = input.take(head >> 1);
    const bool from_server = (head & 1) != 0;
    if (from_server) {
      whole.from_server(piece, now);
      for (std::size_t i = 0; i < piece.size(); ++i) bytewise.from_server(piece.substr(i, 1), now);
    } else {
      const bool open = whole.from_client(piece, now);
      bool open_bytewise = true;
      for (std::size_t i = 0; i < piece.size(); ++i)
        open_bytewise = bytewise.from_client(piece.substr(i, 1), now);
      if (!piece.empty() && open != open_bytewise) std::abort();
    }
    if (!same(whole, bytewise) || whole.open_streams() > bounds.open_streams + 1) std::abort();
  }
  return 0;
}
