#pragma once

// The decoder for images a provider does not take as they are, and the PNG encoder they are
// converted with. Decoding is bounded: an image whose pixels would need more than 512 MiB is
// refused as undecodable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::providers::task {

inline constexpr std::size_t kMaxDecodedImageBytes = 512ull * 1024 * 1024;

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;        // 3: RGB, 4: RGBA
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding
};

struct RasterSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixels() const { return std::uint64_t(width) * height; }
};

// The size a bitmap's header declares, read without decoding; nothing when the header is not
// a bitmap's.
std::optional<RasterSize> raster_size(std::string_view bytes);

// Windows bitmaps (uncompressed 1, 4, 8, 24 and 32 bits per pixel, 32 with bit fields);
// nothing for any other or a broken file.
std::optional<Raster> decode_raster(std::string_view bytes);

// PNG with the encoder's default compression and filtering; nothing on failure.
std::optional<std::string> encode_png(const Raster& raster);

// PNG back to pixels (tests read an upload back with it).
std::optional<Raster> decode_png(std::string_view bytes);

}  // namespace orvane::cortex::service::providers::task
