/*
 * Readies an image for upload as a media type and base64 text. The leading bytes decide the path:
 * a known signature means the bytes are only encoded, and anything else has its pixel count
 * checked, is decoded and is written again as PNG. upload_image puts that conversion behind a
 * process-wide slot and on the pool, while the other entry points do the work on the calling
 * thread.
 */
#include "service/providers/task/upload_image.h"

#include "runtime/job_slots.h"
#include "service/providers/task/raster_codec.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace orvane::cortex::service::providers::task {

namespace {

// A format is known by one or two byte runs at fixed offsets; an empty second_bytes means there is
// only one. min_length must reach the end of the last run, as with WebP, where 8 + 4 = 12, because
// substr throws when its offset lies past the end.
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

bool passes_through(std::string_view image) {
  for (const auto& signature : kPassThrough) {
    if (matches(image, signature)) return true;
  }
  return false;
}

// The refusal of a bitmap whose header declares more than `max_pixels` pixels.
std::optional<image_analysis::ProviderError> over_pixel_cap(std::string_view image,
                                                            std::uint64_t max_pixels) {
  // A size that cannot be read is no refusal here: the image goes on to decode_raster, which
  // reports the failure. A count equal to the cap is still allowed, so with a cap of 4000000 a
  // 2000x2000 image passes and a 2500x2000 one is refused.
  const auto size = raster_size(image);
  if (!size || size->pixels() <= max_pixels) return std::nullopt;
  return image_analysis::ProviderError::upstream(
      "image of " + std::to_string(size->width) + "x" + std::to_string(size->height) +
      " pixels is more than the provider takes for conversion (" + std::to_string(max_pixels) +
      " pixels)");
}

}  // namespace

std::uint64_t conversion_pixel_cap(std::uint64_t max_image_bytes) {
  // Without a limit, the decoder's own memory bound for three bytes a pixel still holds.
  return max_image_bytes == 0 ? kMaxDecodedImageBytes / 3 : max_image_bytes;
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes gives four characters, and EVP_EncodeBlock also writes a
  // closing NUL, hence the extra byte that the resize drops. Four bytes make two groups, so 9
  // bytes are reserved and 8 are kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

image_analysis::ProviderResult<UploadImage> prepare_upload_image(std::string_view image,
                                                                 std::uint64_t max_pixels) {
  if (image.empty()) return image_analysis::ProviderError::upstream("image bytes are empty");
  // Loops here instead of calling passes_through because the matching entry also supplies the
  // media type.
  for (const auto& signature : kPassThrough) {
    if (matches(image, signature))
      return UploadImage{std::string(signature.media_type), base64_encode(image)};
  }
  if (auto refused = over_pixel_cap(image, max_pixels)) return *refused;
  const auto raster = decode_raster(image);
  if (!raster)
    return image_analysis::ProviderError::upstream("could not decode image for provider upload");
  const auto png = encode_png(*raster);
  if (!png)
    return image_analysis::ProviderError::upstream("could not encode image for provider upload");
  return UploadImage{"image/png", base64_encode(*png)};
}

// `image` is read again after the wait for a slot, so the caller must keep its bytes alive at
// least until the conversion has its copy.
asio::awaitable<image_analysis::ProviderResult<UploadImage>> upload_image(
    std::string_view image, std::uint64_t max_image_bytes, runtime::BlockingPool* pool) {
  const std::uint64_t max_pixels = conversion_pixel_cap(max_image_bytes);
  // These cases take no slot. Without a pool that includes a full conversion, which then blocks
  // the calling thread.
  if (!pool || image.empty() || passes_through(image))
    co_return prepare_upload_image(image, max_pixels);
  // Refused before it waits for a slot: the header alone says the pixels are too many.
  if (auto refused = over_pixel_cap(image, max_pixels)) co_return *refused;
  static const runtime::JobSlots slots(kConversionSlots);
  auto acquire = slots.acquire();
  // Held until the coroutine ends, on failure too. Releasing it before the conversion is awaited
  // would let more than kConversionSlots run at once.
  const runtime::JobSlots::Slot slot = co_await std::move(acquire);
  // The job owns its bytes: it never reads a request that is gone.
  auto job = [bytes = std::make_shared<const std::string>(image), max_pixels] {
    return prepare_upload_image(*bytes, max_pixels);
  };
  auto converting = runtime::run_blocking(*pool, std::move(job));
  auto converted = co_await std::move(converting);
  // This is a failure of the run on the pool itself. A refusal by prepare_upload_image is an
  // ordinary value here and is returned below.
  if (!converted) {
    co_return image_analysis::ProviderError::upstream("image conversion failed: " +
                                                      converted.error());
  }
  co_return std::move(converted).value();
}

std::string data_url(const UploadImage& image) {
  return "data:" + image.media_type + ";base64," + image.data_base64;
}

// No pixel cap is given, so the default applies and no image is refused for its pixel count at
// this step.
image_analysis::ProviderResult<std::string> image_data_url(std::string_view image) {
  auto upload = prepare_upload_image(image);
  if (!upload.ok()) return upload.error();
  return data_url(upload.value());
}

}  // namespace orvane::cortex::service::providers::task
