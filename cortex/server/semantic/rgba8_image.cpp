#include "server/semantic/rgba8_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace orvane::cortex::server::semantic {
namespace {

constexpr std::string_view kPrefix = "rgba8:";

// An optional "+", then one or more ASCII digits, the value within 32 bits.
std::optional<std::uint32_t> parse_dimension(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Width x height x 4 of two 32-bit values needs up to 66 bits: kept in 128.
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// R, G and B of every pixel. Each 4-byte pixel is stored as 4 bytes into the output, whose
// fourth byte the next pixel overwrites; the last pixel is written byte by byte. One load
// and one store per pixel instead of three of each.
void drop_alpha(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb) {
  if (pixels == 0) return;
  for (std::size_t i = 0; i + 1 < pixels; ++i) {
    std::memcpy(rgb + i * 3, rgba + i * 4, 4);
  }
  const std::size_t last = pixels - 1;
  std::memcpy(rgb + last * 3, rgba + last * 4, 3);
}

}  // namespace

base::Result<service::embedding::RgbImage> parse_rgba8_image(std::span<const std::uint8_t> bytes,
                                                             std::string_view hint) {
  if (bytes.empty()) return base::make_error("image_bytes must not be empty");
  if (!hint.starts_with(kPrefix)) return base::make_error("image_format_hint must be rgba8:WxH");
  const std::string_view size = hint.substr(kPrefix.size());
  const std::size_t x = size.find('x');
  if (x == std::string_view::npos) return base::make_error("image_format_hint must be rgba8:WxH");

  const auto width = parse_dimension(size.substr(0, x));
  if (!width) return base::make_error("rgba8 width must be a positive integer");
  const auto height = parse_dimension(size.substr(x + 1));
  if (!height) return base::make_error("rgba8 height must be a positive integer");
  if (*width == 0 || *height == 0)
    return base::make_error("rgba8 width and height must be positive");

  const unsigned __int128 expected = static_cast<unsigned __int128>(*width) * *height * 4;
  if (expected != bytes.size()) {
    return base::make_error(fmt::format("rgba8 byte length mismatch: expected {}, got {}",
                                        decimal(expected), bytes.size()));
  }

  service::embedding::RgbImage image{*width, *height, {}};
  const std::size_t pixels = bytes.size() / 4;
  image.pixels.resize(pixels * 3);
  drop_alpha(bytes.data(), pixels, image.pixels.data());
  return image;
}

}  // namespace orvane::cortex::server::semantic
