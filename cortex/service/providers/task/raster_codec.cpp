/*
 * Converts between encoded images and packed 8-bit RGB or RGBA rows: bitmaps are decoded by hand,
 * PNG goes through libpng. raster_size and decode_bmp both start from read_bmp_header, so a size
 * can be had without touching pixels, though a header that passes there can still fail to decode.
 * decode_bmp checks the masks, palette, output size and pixel range before it allocates or reads a
 * row. A Raster it returns has the layout encode_png walks, with a stride of width times channels.
 */
#include "service/providers/task/raster_codec.h"

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstring>

namespace orvane::cortex::service::providers::task {

namespace {

// Little-endian, whatever the host's byte order: 36 00 00 00 reads as 54. There is no bounds
// check, so callers must have checked that at + 4 lies within the bytes. The cast to an unsigned
// byte stops values from 0x80 up from sign-extending over the higher bits.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

// The 8-bit value of a channel under its bit mask.
std::uint8_t masked_channel(std::uint32_t pixel, std::uint32_t mask) {
  // A zero mask has no lowest set bit to shift to and would make max zero, hence a division by
  // zero below.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint32_t max = mask >> shift;
  // Scales the field to the full 0 to 255 range. With mask 0x03E0 the shift is 5 and max is 31, so
  // a field of 31 gives 255 and one of 16 gives 131.
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255u / max);
}

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;

constexpr std::size_t kFileHeader = 14;

// The fields of a bitmap's headers every decode starts from.
struct BmpHeader {
  std::uint32_t pixel_offset = 0;
  std::uint32_t info_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t palette_size = 0;
};

std::optional<BmpHeader> read_bmp_header(std::string_view bytes) {
  // The 54 bytes required here cover every fixed offset read below, the last being the four bytes
  // at 46.
  if (bytes.size() < kFileHeader + 40 || bytes.substr(0, 2) != "BM") return std::nullopt;
  BmpHeader header;
  header.pixel_offset = read_u32(bytes, 10);
  header.info_size = read_u32(bytes, 14);
  if (header.info_size < 40 || kFileHeader + header.info_size > bytes.size()) return std::nullopt;
  const auto raw_width = static_cast<std::int32_t>(read_u32(bytes, 18));
  const auto raw_height = static_cast<std::int32_t>(read_u32(bytes, 22));
  const std::uint16_t planes = read_u16(bytes, 26);
  header.bits = read_u16(bytes, 28);
  header.compression = read_u32(bytes, 30);
  header.palette_size = read_u32(bytes, 46);
  // INT32_MIN is refused because negating it below would overflow; other negative heights mean
  // rows stored top to bottom, so -480 becomes 480 with top_down set.
  if (planes != 1 || raw_width <= 0 || raw_height == 0 || raw_height == INT32_MIN)
    return std::nullopt;
  header.top_down = raw_height < 0;
  header.width = static_cast<std::uint32_t>(raw_width);
  header.height = static_cast<std::uint32_t>(header.top_down ? -raw_height : raw_height);
  return header;
}

std::optional<Raster> decode_bmp(std::string_view bytes) {
  const auto header = read_bmp_header(bytes);
  if (!header) return std::nullopt;
  const std::uint32_t pixel_offset = header->pixel_offset;
  const std::uint32_t info_size = header->info_size;
  const std::uint16_t bits = header->bits;
  const std::uint32_t compression = header->compression;
  std::uint32_t palette_size = header->palette_size;
  const bool top_down = header->top_down;
  const std::uint32_t width = header->width;
  const std::uint32_t height = header->height;

  std::uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0};
  if (compression == kBiBitfields) {
    if (bits != 32 && bits != 16) return std::nullopt;
    // The colour masks sit at byte 54 whether they follow a 40-byte info header or belong to a
    // longer one. The alpha mask is read only from 56 bytes up, where the header length check
    // already covers its four bytes.
    const std::size_t at = kFileHeader + 40;
    if (at + 12 > bytes.size()) return std::nullopt;
    masks[0] = read_u32(bytes, at);
    masks[1] = read_u32(bytes, at + 4);
    masks[2] = read_u32(bytes, at + 8);
    if (info_size >= 56) masks[3] = read_u32(bytes, at + 12);
  } else if (compression != kBiRgb) {
    return std::nullopt;
  } else if (bits == 16) {
    masks[0] = 0x7C00u;
    masks[1] = 0x03E0u;
    masks[2] = 0x001Fu;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return std::nullopt;

  std::vector<std::uint8_t> palette;
  if (bits <= 8) {
    // Zero stands for a full palette, 16 entries at 4 bits. Capping the count at that size also
    // keeps the byte arithmetic below small.
    if (palette_size == 0) palette_size = 1u << bits;
    if (palette_size > (1u << bits)) return std::nullopt;
    const std::size_t at = kFileHeader + info_size;
    if (at + std::size_t(palette_size) * 4 > bytes.size()) return std::nullopt;
    palette.assign(bytes.begin() + at, bytes.begin() + at + palette_size * 4);
  }

  const std::uint32_t channels = masks[3] != 0 ? 4 : 3;
  // Rows are padded to four bytes: 5 pixels at 24 bits fill 15 bytes and take 16.
  const std::uint64_t row_bytes = ((std::uint64_t(width) * bits + 31) / 32) * 4;
  // Cannot wrap: both sides are at most 2^31 - 1, so even with four channels the product stays
  // below 2^64. The limit is applied before the pixel buffer is allocated.
  const std::uint64_t out_bytes = std::uint64_t(width) * height * channels;
  if (out_bytes > kMaxDecodedImageBytes) return std::nullopt;
  if (pixel_offset > bytes.size() || row_bytes * height > bytes.size() - pixel_offset)
    return std::nullopt;

  Raster raster{width, height, channels, std::vector<std::uint8_t>(out_bytes)};
  for (std::uint32_t y = 0; y < height; ++y) {
    // The output runs top to bottom, so a bottom-up file is read from its last stored row.
    const std::uint32_t source_row = top_down ? y : height - 1 - y;
    const std::string_view row = bytes.substr(pixel_offset + source_row * row_bytes, row_bytes);
    std::uint8_t* out = raster.pixels.data() + std::size_t(y) * width * channels;
    for (std::uint32_t x = 0; x < width; ++x, out += channels) {
      if (bits <= 8) {
        const std::uint32_t bit = x * bits;
        const auto byte = static_cast<std::uint8_t>(row[bit / 8]);
        // The leftmost pixel sits in the high bits. At 4 bits, pixel 0 shifts by 4 and pixel 1 by
        // 0; at 1 bit, pixel 10 is in byte 1, shifted by 5.
        const std::uint32_t index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        // A short palette leaves some index values without an entry, and those would read past its
        // end.
        if (index >= palette_size) return std::nullopt;
        // Palette entries are stored blue, green, red and a fourth byte that is ignored.
        out[0] = palette[index * 4 + 2];
        out[1] = palette[index * 4 + 1];
        out[2] = palette[index * 4];
      } else if (bits == 24) {
        out[0] = static_cast<std::uint8_t>(row[x * 3 + 2]);
        out[1] = static_cast<std::uint8_t>(row[x * 3 + 1]);
        out[2] = static_cast<std::uint8_t>(row[x * 3]);
      } else {
        const std::uint32_t pixel = bits == 32 ? read_u32(row, x * 4) : read_u16(row, x * 2);
        for (int c = 0; c < int(channels); ++c) out[c] = masked_channel(pixel, masks[c]);
      }
    }
  }
  return raster;
}

struct PngBuffer {
  std::string bytes;
};

void write_to_buffer(png_structp png, png_bytep data, png_size_t length) {
  auto* buffer = static_cast<PngBuffer*>(png_get_io_ptr(png));
  buffer->bytes.append(reinterpret_cast<const char*>(data), length);
}

// Passed in place of null, which would make libpng fall back to its default flush and treat the
// buffer pointer as a FILE.
void flush_nothing(png_structp) {}

}  // namespace

std::optional<RasterSize> raster_size(std::string_view bytes) {
  const auto header = read_bmp_header(bytes);
  if (!header) return std::nullopt;
  return RasterSize{header->width, header->height};
}

std::optional<Raster> decode_raster(std::string_view bytes) { return decode_bmp(bytes); }

std::optional<std::string> encode_png(const Raster& raster) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  PngBuffer buffer;
  // With no error handler given, libpng reports errors by jumping back here, so any failing call
  // below ends in this cleanup. The buffer is declared before the jump point so that it is still
  // alive then and is released on return.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(png, &buffer, &write_to_buffer, &flush_nothing);
  png_set_IHDR(png, info, raster.width, raster.height, 8,
               raster.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The raster must hold height times stride bytes; the row loop relies on that without checking.
  const std::size_t stride = std::size_t(raster.width) * raster.channels;
  for (std::uint32_t y = 0; y < raster.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(raster.pixels.data() + y * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(buffer.bytes);
}

std::optional<Raster> decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Asks libpng for 8-bit output whatever the file stores, so palette, grey and 16-bit images come
  // out as RGB or RGBA too. It must be set before PNG_IMAGE_SIZE, which is computed from it.
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Raster raster{image.width, image.height, alpha ? 4u : 3u,
                std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means rows packed without padding, as Raster needs.
  if (!png_image_finish_read(&image, nullptr, raster.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return raster;
}

}  // namespace orvane::cortex::service::providers::task
