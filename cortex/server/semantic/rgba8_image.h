#pragma once

// The raw pixel format in which the editor sends images: "rgba8:WxH" and exactly
// W x H x 4 bytes, R G B A per pixel, rows from the top. The alpha byte is dropped.

#include "base/result.h"
#include "service/embedding/embedding.h"

#include <span>
#include <string_view>

namespace orvane::cortex::server::semantic {

// The RGB8 image of the pixels, or the first failed check as the error's message (the
// callers answer it as an invalid argument).
base::Result<service::embedding::RgbImage> parse_rgba8_image(std::span<const std::uint8_t> bytes,
                                                             std::string_view hint);

inline base::Result<service::embedding::RgbImage> parse_rgba8_image(std::string_view bytes,
                                                                    std::string_view hint) {
  return parse_rgba8_image(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), hint);
}

}  // namespace orvane::cortex::server::semantic
