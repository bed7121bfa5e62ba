#pragma once

// An image as a provider takes it: PNG, JPEG, WebP and GIF pass through unchanged; anything
// else the decoder can read is converted to PNG. A conversion costs far more than its bytes
// (a 4 MB one-bit bitmap decodes to 100 MB of pixels), so a call's conversion runs on the
// blocking pool, a few at a time, and a bitmap with more pixels than the provider could take
// is refused from its header before anything is decoded.

#include "runtime/blocking_pool.h"
#include "service/image_analysis/image_analysis_provider.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::task {

struct UploadImage {
  std::string media_type;   // "image/png", "image/jpeg", "image/webp" or "image/gif"
  std::string data_base64;  // standard alphabet, padded
};

// Conversions running at once in the process; the calls beyond wait without a thread.
inline constexpr std::size_t kConversionSlots = 2;

// The pixels a conversion may decode for a provider taking images of up to `max_image_bytes`
// (0: no limit): one pixel per byte it takes. A bitmap of 8 bits or more per pixel that fits
// the limit always converts; one of fewer bits per pixel is refused once its pixels outnumber
// the bytes the provider takes.
std::uint64_t conversion_pixel_cap(std::uint64_t max_image_bytes);

// The image as the provider takes it, converted on the calling thread; a bitmap of more than
// `max_pixels` pixels is refused from its header.
image_analysis::ProviderResult<UploadImage> prepare_upload_image(
    std::string_view image, std::uint64_t max_pixels = std::numeric_limits<std::uint64_t>::max());

// The same for a call: a format that passes through is ready at once, a conversion waits for
// one of the kConversionSlots and runs on `pool` (on the calling thread without one) over a
// copy of the image, capped by conversion_pixel_cap(max_image_bytes).
asio::awaitable<image_analysis::ProviderResult<UploadImage>> upload_image(
    std::string_view image, std::uint64_t max_image_bytes, runtime::BlockingPool* pool);

// "data:<media type>;base64,<data>".
std::string data_url(const UploadImage& image);
// The image prepared and written as a data URL.
image_analysis::ProviderResult<std::string> image_data_url(std::string_view image);

std::string base64_encode(std::string_view bytes);

}  // namespace orvane::cortex::service::providers::task
