#pragma once

// An image as a provider takes it: PNG, JPEG, WebP and GIF pass through unchanged; anything
// else the decoder can read is converted to PNG.

#include "service/image_analysis/image_analysis_provider.h"

#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::task {

struct UploadImage {
  std::string media_type;   // "image/png", "image/jpeg", "image/webp" or "image/gif"
  std::string data_base64;  // standard alphabet, padded
};

image_analysis::ProviderResult<UploadImage> prepare_upload_image(std::string_view image);

// "data:<media type>;base64,<data>".
std::string data_url(const UploadImage& image);
// The image prepared and written as a data URL.
image_analysis::ProviderResult<std::string> image_data_url(std::string_view image);

std::string base64_encode(std::string_view bytes);

}  // namespace orvane::cortex::service::providers::task
