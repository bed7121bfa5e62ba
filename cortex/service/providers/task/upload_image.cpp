#include "service/providers/task/upload_image.h"

#include "service/providers/task/raster_codec.h"

#include <openssl/evp.h>

#include <array>

namespace orvane::cortex::service::providers::task {

namespace {

struct Signature {
  std::size_t min_length;
  std::size_t offset;
  std::string_view bytes;
  std::size_t second_offset;
  std::string_view second_bytes;
  std::string_view media_type;
};

// Formats every provider takes as they are, tested in this order.
constexpr std::array<Signature, 5> kPassThrough = {{
    {8, 0, "\x89PNG\r\n\x1A\n", 0, {}, "image/png"},
    {3, 0, "\xFF\xD8\xFF", 0, {}, "image/jpeg"},
    {12, 0, "RIFF", 8, "WEBP", "image/webp"},
    {6, 0, "GIF87a", 0, {}, "image/gif"},
    {6, 0, "GIF89a", 0, {}, "image/gif"},
}};

bool matches(std::string_view image, const Signature& signature) {
  if (image.size() < signature.min_length) return false;
  if (image.substr(signature.offset, signature.bytes.size()) != signature.bytes) return false;
  return signature.second_bytes.empty() ||
         image.substr(signature.second_offset, signature.second_bytes.size()) ==
             signature.second_bytes;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

image_analysis::ProviderResult<UploadImage> prepare_upload_image(std::string_view image) {
  if (image.empty()) return image_analysis::ProviderError::upstream("image bytes are empty");
  for (const auto& signature : kPassThrough) {
    if (matches(image, signature))
      return UploadImage{std::string(signature.media_type), base64_encode(image)};
  }
  const auto raster = decode_raster(image);
  if (!raster)
    return image_analysis::ProviderError::upstream("could not decode image for provider upload");
  const auto png = encode_png(*raster);
  if (!png)
    return image_analysis::ProviderError::upstream("could not encode image for provider upload");
  return UploadImage{"image/png", base64_encode(*png)};
}

std::string data_url(const UploadImage& image) {
  return "data:" + image.media_type + ";base64," + image.data_base64;
}

image_analysis::ProviderResult<std::string> image_data_url(std::string_view image) {
  auto upload = prepare_upload_image(image);
  if (!upload.ok()) return upload.error();
  return data_url(upload.value());
}

}  // namespace orvane::cortex::service::providers::task
