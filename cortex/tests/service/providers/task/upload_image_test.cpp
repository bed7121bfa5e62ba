// Images ready for upload: the four formats providers take pass through byte for byte, other
// formats are converted to PNG, and what cannot be read is refused.

#include "service/providers/task/upload_image.h"

#include "service/providers/task/raster_codec.h"

#include "runtime/runtime.h"

#include <openssl/evp.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace orvane::cortex::service::providers::task {
namespace {

using namespace std::chrono_literals;

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(written) - (text.ends_with("==")  ? 2
                                                  : text.ends_with("=") ? 1
                                                                        : 0));
  return out;
}

// A 3x2 24-bit bottom-up bitmap with distinct pixels.
std::string small_bmp() {
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::uint32_t row = 12;  // 9 bytes of pixels padded to 4
  std::string bmp = "BM" + u32(54 + row * 2) + u32(0) + u32(54);
  bmp += u32(40) + u32(3) + u32(2) + u16(1) + u16(24) + u32(0) + u32(row * 2) + u32(2835) +
         u32(2835) + u32(0) + u32(0);
  // Bottom row first, pixels stored as blue, green, red.
  bmp += std::string("\x03\x02\x01\x06\x05\x04\x09\x08\x07\x00\x00\x00", 12);
  bmp += std::string("\x30\x20\x10\x60\x50\x40\x90\x80\x70\x00\x00\x00", 12);
  return bmp;
}

TEST(PrepareUploadImage, TheFourProviderFormatsPassThroughUnchanged) {
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\x89PNG\r\n\x1A\n"
                   "rest",
                   12),
       "image/png"},
      {std::string("\xFF\xD8\xFF\xE0"
                   "jpeg body",
                   13),
       "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"GIF87a....", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const auto& [bytes, media_type] : cases) {
    auto upload = prepare_upload_image(bytes);
    ASSERT_TRUE(upload.ok()) << media_type;
    EXPECT_EQ(upload.value().media_type, media_type);
    EXPECT_EQ(base64_decode(upload.value().data_base64), bytes) << media_type;
  }
}

TEST(PrepareUploadImage, ABitmapBecomesAPngOfTheSamePixels) {
  auto upload = prepare_upload_image(small_bmp());
  ASSERT_TRUE(upload.ok());
  EXPECT_EQ(upload.value().media_type, "image/png");
  const auto png = decode_png(base64_decode(upload.value().data_base64));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  ASSERT_EQ(png->channels, 3u);
  const std::vector<std::uint8_t> top_then_bottom = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                                                     0x70, 0x80, 0x90, 0x01, 0x02, 0x03,
                                                     0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(png->pixels, top_then_bottom);
}

TEST(PrepareUploadImage, UnreadableBytesAreRefusedWithTheirTexts) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "image bytes are empty"},
      {"ab", "could not decode image for provider upload"},
      {std::string("RIFF\x10\0\0\0WEB", 11), "could not decode image for provider upload"},
      {small_bmp().substr(0, 60), "could not decode image for provider upload"},
  };
  for (const auto& [bytes, message] : cases) {
    auto upload = prepare_upload_image(bytes);
    ASSERT_FALSE(upload.ok()) << message;
    EXPECT_EQ(upload.error().kind(), image_analysis::ProviderError::Kind::Upstream);
    EXPECT_EQ(upload.error().message(), message);
  }
}

// A bottom-up bitmap of one bit per pixel (black and white palette), every row present and
// all pixels black: the smallest file for its number of pixels.
std::string one_bit_bmp(std::uint32_t width, std::uint32_t height) {
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::uint32_t row = (width + 31) / 32 * 4;
  const std::uint32_t offset = 14 + 40 + 8;
  std::string bmp = "BM" + u32(offset + row * height) + u32(0) + u32(offset);
  bmp += u32(40) + u32(width) + u32(height) + u16(1) + u16(1) + u32(0) + u32(row * height) +
         u32(2835) + u32(2835) + u32(2) + u32(0);
  bmp += std::string("\0\0\0\0\xFF\xFF\xFF\0", 8);
  bmp.append(std::size_t(row) * height, '\0');
  return bmp;
}

TEST(PrepareUploadImage, ABitmapDecodingPastTheMemoryLimitIsRefused) {
  // 32768 x 5461 pixels of three bytes fit in the 512 MiB limit and one row more does not,
  // while the file, 22 MB of one-bit rows, holds every row: only the limit refuses it.
  static_assert(32768ull * 5461 * 3 <= kMaxDecodedImageBytes);
  static_assert(32768ull * 5462 * 3 > kMaxDecodedImageBytes);
  const std::string over = one_bit_bmp(32768, 5462);
  EXPECT_EQ(prepare_upload_image(over).error().message(),
            "could not decode image for provider upload");

  // The same kind of file, small, decodes: nothing but its size stands in the way above.
  auto small = prepare_upload_image(one_bit_bmp(40, 3));
  ASSERT_TRUE(small.ok()) << small.error().message();
  const auto png = decode_png(base64_decode(small.value().data_base64));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 40u);
  EXPECT_EQ(png->pixels, std::vector<std::uint8_t>(40 * 3 * 3, 0));
}

// The cap follows the provider's byte limit, and a bitmap beyond it is refused from its header:
// a header declaring a huge picture over a few bytes of body is refused as too large, not as
// undecodable, so nothing was decoded.
TEST(PrepareUploadImage, ABitmapWithMorePixelsThanTheProviderTakesIsRefusedFromItsHeader) {
  EXPECT_EQ(conversion_pixel_cap(5'000'000), 5'000'000u);
  EXPECT_EQ(conversion_pixel_cap(0), kMaxDecodedImageBytes / 3);

  // One row of 100000 pixels whose header declares 100000 rows.
  std::string declared_huge = one_bit_bmp(100'000, 1);
  declared_huge.replace(22, 4, std::string("\xA0\x86\x01\x00", 4));
  EXPECT_EQ(prepare_upload_image(declared_huge, 1'000'000).error().message(),
            "image of 100000x100000 pixels is more than the provider takes for conversion "
            "(1000000 pixels)");
  struct Case {
    std::uint32_t width, height;
    std::uint64_t cap;
    bool converts;
  };
  for (const Case c : {Case{40, 25, 1000, true}, Case{40, 26, 1000, false},
                       Case{8192, 40, 400'000, true}, Case{8192, 50, 400'000, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(prepare_upload_image(one_bit_bmp(c.width, c.height), c.cap).ok(), c.converts);
  }
  // A 24-bit bitmap within the provider's byte limit always has few enough pixels.
  const std::string bmp = small_bmp();
  EXPECT_TRUE(prepare_upload_image(bmp, conversion_pixel_cap(bmp.size())).ok());
}

// A conversion runs on the blocking pool, not on the thread that awaits it: with the pool's
// only thread held, the conversion waits while the awaiting executor keeps running other work,
// and completes once the thread is free. Formats that pass through need no pool thread.
TEST(UploadImage, ConvertsOnTheBlockingPool) {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
  std::promise<void> held;
  std::promise<void> release;
  auto released = release.get_future().share();
  rt.blocking_pool().submit([&](bool) {
    held.set_value();
    released.wait();
  });
  held.get_future().wait();

  const std::string bmp = one_bit_bmp(64, 64);
  auto converting = asio::co_spawn(rt.executor(), upload_image(bmp, 1'000'000, &rt.blocking_pool()),
                                   asio::use_future);
  auto passing = asio::co_spawn(
      rt.executor(), upload_image("GIF89a", 1'000'000, &rt.blocking_pool()), asio::use_future);
  ASSERT_EQ(passing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(passing.get().value().media_type, "image/gif");
  auto other = asio::co_spawn(
      rt.executor(), []() -> asio::awaitable<int> { co_return 7; }, asio::use_future);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  EXPECT_EQ(converting.wait_for(100ms), std::future_status::timeout);

  release.set_value();
  ASSERT_EQ(converting.wait_for(10s), std::future_status::ready);
  auto upload = converting.get();
  ASSERT_TRUE(upload.ok()) << upload.error().message();
  EXPECT_EQ(upload.value().media_type, "image/png");
  const auto png = decode_png(base64_decode(upload.value().data_base64));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 64u);

  // Refused from the header without waiting for the pool.
  auto refused =
      asio::co_spawn(rt.executor(), upload_image(bmp, 1000, &rt.blocking_pool()), asio::use_future);
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(refused.get().ok());
}

TEST(ImageDataUrl, JoinsMediaTypeAndBase64) {
  auto url = image_data_url("GIF89a");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value(), "data:image/gif;base64,R0lGODlh");
  EXPECT_EQ(image_data_url("").error().message(), "image bytes are empty");
}

}  // namespace
}  // namespace orvane::cortex::service::providers::task
