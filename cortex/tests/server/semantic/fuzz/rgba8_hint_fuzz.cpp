// libFuzzer target: an image sent as raw pixels, its format hint and its bytes, through the
// parser the semantic handlers run on them. The first byte is the hint's length, then the
// hint, then the pixel bytes. An accepted image must hold exactly the pixels the hint names.

#include "server/semantic/rgba8_image.h"
#include "tests/support/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::cortex::testing::FuzzInput input(data, size);
  const std::string_view hint = input.take(input.take_byte());
  const std::string_view bytes = input.rest();
  const auto image = orvane::cortex::server::semantic::parse_rgba8_image(bytes, hint);
  if (!image) return 0;
  const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
  if (pixels * 4 != bytes.size() || image->pixels.size() != pixels * 3) {
    std::fprintf(stderr, "%ux%u image from %zu bytes holds %zu values\n", image->width,
                 image->height, bytes.size(), image->pixels.size());
    std::abort();
  }
  return 0;
}
