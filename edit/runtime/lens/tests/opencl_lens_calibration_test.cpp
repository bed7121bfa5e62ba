// The OpenCL lens correction entry and the OpenCL image on PoCL: results against the host lens
// math of the shared source, what each step costs in counted OpenCL calls, and every error text.
#include <gtest/gtest.h>

#include <climits>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "orvane/lens/opencl_lens_calibration.h"
#include "orvane/opencl/opencl_program_registry.h"
#include "orvane/testing/error_of.h"
#include "support/lens_test_support.h"
#include "support/opencl_test_images.h"

namespace orvane {
namespace {

using lens_test::DownloadFromOpenCl;
using lens_test::GradientImage;
using lens_test::HostImage;
using lens_test::UploadToOpenCl;
using opencl::OpenClImage;
using orvane::testing::ErrorOf;

// The rectangle crop bounds, in quarters and eighths, fall on whole pixels at this size: 0.25 × 64
// = 16 and 0.875 × 48 = 42. The literals 32, 36, 16 and 6 in the rectangle crop test depend on it,
// so change them together.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Counted OpenCL calls between construction and Delta().
class CountedCalls {
 public:
  // Members initialise in declaration order, so the scope exists before the first snapshot is
  // taken. Swapping the two fields would take that snapshot outside the scope.
  CountedCalls() : scope_(true), before_(SnapshotOpenClApiCounters()) {}
  // Takes a fresh snapshot on every call and measures from construction, so repeated calls give
  // running totals, not the cost since the previous call.
  OpenClApiCounters Delta() const { return DeltaOpenClApiCounters(before_, SnapshotOpenClApiCounters()); }

 private:
  OpenClApiCounterScope scope_;
  OpenClApiCounters before_;
};

// Clears the geometric switches of the rich record but keeps its terms, so only the vignetting can
// change a pixel. The switch has to be set here because RichRecord fills the vignetting terms
// without turning them on.
LensCalibGpuParams VignettingOnly() {
  LensCalibGpuParams p = lens_test::RichRecord(kWidth, kHeight);
  p.apply_projection = p.apply_distortion = p.apply_tca = p.apply_crop = p.circle_crop = 0;
  p.apply_vignetting = 1;
  return p;
}

// Keeps the projection, distortion, TCA, scale and circle crop of RichRecord. With vignetting off,
// WarpOnHost alone gives the expected image.
LensCalibGpuParams WarpOnly() {
  LensCalibGpuParams p = lens_test::RichRecord(kWidth, kHeight);
  p.apply_vignetting = 0;
  return p;
}

// Vignetting, the warp without the circle, and a rectangle crop.
LensCalibGpuParams EverythingWithRectangleCrop() {
  LensCalibGpuParams p = lens_test::RichRecord(kWidth, kHeight);
  p.apply_vignetting = 1;
  // apply_crop stays 1 from RichRecord; clearing circle_crop and changing the mode turns that crop
  // into a rectangle, which also changes the image size.
  p.circle_crop = 0;
  p.crop_mode = ORVANE_LENS_CROP_RECTANGLE;
  // The order is left, right, top, bottom. On 64 × 48 this gives columns 16 to 48 and rows 6 to
  // 42, the ends excluded, so the result is 32 × 36.
  p.crop_bounds[0] = 0.25f;
  p.crop_bounds[1] = 0.75f;
  p.crop_bounds[2] = 0.125f;
  p.crop_bounds[3] = 0.875f;
  return p;
}

// Fields an editor could set on an 8 × 8 RGBA float image (a 1 KiB buffer) that do not
// describe it; each would make the kernels or the copy reach past the buffer.
struct ForgedFields {
  const char* name;
  int width;
  int height;
  // In bytes and 64 bits wide, so that a pitch of 2^40 can be expressed.
  std::int64_t row_pitch;
  bool kernels_only = false;  // a copy of the one row stays within the buffer
};

// The last row needs only its pixels, so an image takes (height - 1) × pitch + width × 16 bytes,
// against the 1024 that exist. One row more needs 8 × 128 + 128 = 1152, a pitch of two rows 7 ×
// 256 + 128 = 1920. The short pitch would fit with 7 × 112 + 128 = 912, but its rows overlap. The
// last entry fits as well, and only its pitch is out of range.
constexpr ForgedFields kForgedFields[] = {
    {"512 x 512", 512, 512, 512 * 16},
    {"one row more", 8, 9, 8 * 16},
    {"one pixel wider", 9, 8, 9 * 16},
    {"pitch of two rows", 8, 8, 16 * 16},
    {"pitch shorter than a row", 8, 8, 7 * 16},
    {"pitch between pixels", 8, 8, 8 * 16 + 4},
    {"two rows a huge pitch apart", 1, 2, std::int64_t{1} << 40},
    {"pitch beyond the kernels' int", 1, 1, std::int64_t{1} << 40, true},
};

// GoogleTest runs SetUpTestSuite once per suite, and the derived OpenClImageTest inherits it, so a
// process running both suites registers the programs twice.
class OpenClLensCalibration : public ::testing::Test {
 protected:
  // The editor registers the program manifests; the lens entry initialises the hub itself.
  static void SetUpTestSuite() { RegisterOpenClBackendPrograms(); }
};

TEST_F(OpenClLensCalibration, EmptyImagesReturnAtOnce) {
  OpenClImage none;
  EXPECT_NO_THROW(OpenCL::Geometry::ApplyLensCalibration(none, WarpOnly()));
  EXPECT_TRUE(none.Empty());

  // A buffer without a width counts as empty, whatever its type.
  OpenClImage zero_width;
  // Three channels are a type the entry refuses, so the absence of an exception below shows that
  // the empty check comes before the type check.
  zero_width.Create(4, 4, CV_32FC3);
  const cl_mem buffer = zero_width.Buffer();
  // Only the public field changes; the buffer stays allocated, and the handle comparison below
  // checks that the entry neither releases nor replaces it.
  zero_width.width = 0;
  EXPECT_TRUE(zero_width.Empty());
  const CountedCalls calls;
  EXPECT_NO_THROW(OpenCL::Geometry::ApplyLensCalibration(zero_width, WarpOnly()));
  EXPECT_EQ(zero_width.Buffer(), buffer);
  // Comparing the formatted text covers all the counters it prints at once, and a failure shows
  // which one moved.
  EXPECT_EQ(FormatOpenClApiCounters(calls.Delta()), FormatOpenClApiCounters({}));
}

// The image is not empty, so the call gets as far as the type check. The unchanged handle and type
// show that the refusal comes before the image is replaced.
TEST_F(OpenClLensCalibration, OtherTypesThrowBeforeAnyKernel) {
  OpenClImage image;
  image.Create(4, 4, CV_32FC3);
  const cl_mem buffer = image.Buffer();
  EXPECT_EQ(ErrorOf([&] { OpenCL::Geometry::ApplyLensCalibration(image, WarpOnly()); }),
            "OpenCL lens calibration expects CV_32FC4 input.");
  EXPECT_EQ(image.Buffer(), buffer);
  EXPECT_EQ(image.Type(), CV_32FC3);
}

TEST_F(OpenClLensCalibration, NothingToApplyLeavesTheImage) {
  const HostImage src = GradientImage(kWidth, kHeight);
  OpenClImage image = UploadToOpenCl(src);
  const cl_mem buffer = image.Buffer();
  LensCalibGpuParams p = WarpOnly();
  // apply_crop is still 1 and the scale still 1.1 here, so the test covers both as settings that
  // must not start work on their own.
  p.apply_projection = p.apply_distortion = p.apply_tca = p.circle_crop = 0;
  p.crop_mode = 0;  // a crop without a mode is no crop; the scale alone starts no warp
  const CountedCalls calls;
  OpenCL::Geometry::ApplyLensCalibration(image, p);
  EXPECT_EQ(FormatOpenClApiCounters(calls.Delta()), FormatOpenClApiCounters({}));
  EXPECT_EQ(image.Buffer(), buffer);
  // A tolerance of 0 demands the uploaded values back exactly; even a warp that changed nothing
  // visible could round them.
  EXPECT_EQ(lens_test::CountMismatches(DownloadFromOpenCl(image), src, 0.0f), 0);
}

// Vignetting works in place without buffer calls; the warp replaces the buffer with one
// creation and one release. The closing finish is not counted.
TEST_F(OpenClLensCalibration, VignettingInPlaceAndWarpIntoANewBuffer) {
  const HostImage src = GradientImage(kWidth, kHeight);
  const struct {
    const char* name;
    LensCalibGpuParams record;
    HostImage expected;
    // Expected number of buffer creations and, equally, of releases. It also decides whether the
    // handle may change.
    std::uint64_t buffer_calls;
  } cases[] = {
      {"vignetting only", VignettingOnly(), lens_test::VignettingOnHost(src, VignettingOnly()), 0},
      {"warp", WarpOnly(), lens_test::WarpOnHost(src, WarpOnly()), 1},
  };
  for (const auto& c : cases) {
    // A new upload for each case, because vignetting writes into the image and would otherwise
    // feed the warp case.
    OpenClImage image = UploadToOpenCl(src);
    const cl_mem old_buffer = image.Buffer();
    const CountedCalls calls;
    OpenCL::Geometry::ApplyLensCalibration(image, c.record);
    // Taken before the download, so that the calls made to read the result back do not enter the
    // counts.
    const OpenClApiCounters delta = calls.Delta();
    EXPECT_EQ(delta.create_buffer, c.buffer_calls) << c.name;
    EXPECT_EQ(delta.release_mem, c.buffer_calls) << c.name;
    EXPECT_EQ(delta.queue_finish, 0u) << c.name;
    // Compares two conditions: the handle must stay the same exactly when no buffer was created.
    EXPECT_EQ(image.Buffer() == old_buffer, c.buffer_calls == 0) << c.name;
    EXPECT_EQ(image.Width(), kWidth) << c.name;
    EXPECT_EQ(image.Height(), kHeight) << c.name;
    EXPECT_EQ(image.RowPitch(), kWidth * 16) << c.name;
    EXPECT_EQ(lens_test::CountMismatches(DownloadFromOpenCl(image), c.expected), 0) << c.name;
  }
  int transparent = 0;
  // GradientImage gives alpha 1 or more everywhere, so an alpha of 0 in the expected image can
  // only come from the warp. Without such pixels the comparison above would not cover the blanked
  // areas.
  for (const LensPixel& pixel : cases[1].expected.pixels) {
    transparent += pixel.w == 0.0f;
  }
  EXPECT_GT(transparent, 0);  // the circle crop and the outer ring are exercised
}

TEST_F(OpenClLensCalibration, RectangleCropCopiesTheRegionOfTheCorrectedImage) {
  const HostImage src = GradientImage(kWidth, kHeight);
  OpenClImage image = UploadToOpenCl(src);
  const LensCalibGpuParams p = EverythingWithRectangleCrop();
  const CountedCalls calls;
  ::testing::internal::CaptureStdout();
  OpenCL::Geometry::ApplyLensCalibration(image, p);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // this path prints nothing
  // One snapshot serves the three expectations below and is taken before the download.
  const OpenClApiCounters delta = calls.Delta();
  EXPECT_EQ(delta.create_buffer, 2u);  // the warped image, the cropped one
  EXPECT_EQ(delta.release_mem, 2u);
  EXPECT_EQ(delta.queue_finish, 1u);  // the crop's own finish

  // Columns 16..47, rows 6..41.
  ASSERT_EQ(image.Width(), 32);
  ASSERT_EQ(image.Height(), 36);
  // Vignetting has to come before the warp: its falloff belongs to source positions, and the warp
  // moves the pixels away from them.
  const HostImage corrected = lens_test::WarpOnHost(lens_test::VignettingOnHost(src, p), p);
  HostImage expected(32, 36);
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The crop's origin is (16, 6), so the last pixel (31, 35) comes from (47, 41).
      expected.at(x, y) = corrected.at(x + 16, y + 6);
    }
  }
  EXPECT_EQ(lens_test::CountMismatches(DownloadFromOpenCl(image), expected), 0);
}

TEST_F(OpenClLensCalibration, CropCoveringTheWholeImageCopiesNothing) {
  const HostImage src = GradientImage(kWidth, kHeight);
  OpenClImage image = UploadToOpenCl(src);
  const cl_mem buffer = image.Buffer();
  // Starting from the default record instead of RichRecord leaves the crop as the one step
  // requested, so any counted call would be its own.
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  p.apply_crop = 1;
  p.crop_mode = ORVANE_LENS_CROP_RECTANGLE;
  p.crop_bounds[1] = p.crop_bounds[3] = 1.0f;
  const CountedCalls calls;
  OpenCL::Geometry::ApplyLensCalibration(image, p);
  // No creation, release or finish may be counted: a crop to the full size must not even allocate
  // a copy.
  EXPECT_EQ(FormatOpenClApiCounters(calls.Delta()), FormatOpenClApiCounters({}));
  EXPECT_EQ(image.Buffer(), buffer);
  EXPECT_EQ(image.Width(), kWidth);
}

// A record naming a larger image than the buffer holds: the warp reads only the real buffer.
// Positions past a row's end would otherwise land in the next row of the packed buffer.
TEST_F(OpenClLensCalibration, WarpReadsOnlyTheRealBufferWhenTheRecordNamesALargerImage) {
  const HostImage src = GradientImage(kWidth, kHeight);
  OpenClImage image = UploadToOpenCl(src);
  LensCalibGpuParams p = WarpOnly();
  p.scale = 0.6f;  // shrinks the picture: the border samples far outside the source
  p.apply_tca = 0;
  p.circle_crop = 0;
  // Computed while the record still names 64 × 48. The sizes enlarged below must leave the device
  // result equal to this one.
  const HostImage expected = lens_test::WarpOnHost(src, p);
  p.image_width = p.crop_reference_width = 4 * kWidth;
  p.image_height = p.crop_reference_height = 4 * kHeight;
  OpenCL::Geometry::ApplyLensCalibration(image, p);
  const HostImage result = DownloadFromOpenCl(image);
  EXPECT_EQ(lens_test::CountMismatches(result, expected), 0);
  // A read left of row 24 would land at the end of row 23, where the gradient's x is near 63, so 0
  // shows that it was blanked.
  EXPECT_EQ(result.at(0, kHeight / 2).x, 0.0f);
  // A read past the right end would land at the start of row 25, where alpha is at least 1.
  EXPECT_EQ(result.at(kWidth - 1, kHeight / 2).w, 0.0f);
}

TEST_F(OpenClLensCalibration, RectangleCropBeyondTheImageIsRefusedAfterTheWarp) {
  OpenClImage image = UploadToOpenCl(GradientImage(16, 16));
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  p.apply_distortion = 1;  // no model: the warp samples each pixel at its own position
  p.norm_scale = p.inv_norm_scale = 1.0f;
  p.apply_crop = 1;
  p.crop_mode = ORVANE_LENS_CROP_RECTANGLE;
  // The bounds scale with this reference size, not with the 16 pixels of the image: 0.5 × 64 = 32
  // lies past the last column, 15, and 0.6 × 64 = 38.4 is cut to 38.
  p.crop_reference_width = p.crop_reference_height = 64;
  p.crop_bounds[0] = p.crop_bounds[2] = 0.5f;  // (32, 32, 6, 6): smaller than the image, but outside it
  p.crop_bounds[1] = p.crop_bounds[3] = 0.6f;
  // The warp reads the old buffer while it fills the new one, so both exist at once and their
  // handles must differ. That makes the later inequality a sound proof of replacement.
  const cl_mem before = image.Buffer();
  EXPECT_EQ(ErrorOf([&] { OpenCL::Geometry::ApplyLensCalibration(image, p); }), "OpenClImage: invalid crop rectangle.");
  EXPECT_NE(image.Buffer(), before);  // the image keeps the warped result
  EXPECT_EQ(image.Width(), 16);
}

TEST_F(OpenClLensCalibration, FieldsBeyondTheBufferAreRefusedBeforeAnyKernel) {
  const HostImage src = GradientImage(8, 8);
  for (const ForgedFields& forged : kForgedFields) {
    OpenClImage image = UploadToOpenCl(src);
    const cl_mem buffer = image.Buffer();
    image.width = forged.width;
    image.height = forged.height;
    image.row_pitch = forged.row_pitch;
    const CountedCalls calls;
    // The record asks for vignetting, the warp and a crop, so the fields have to be checked ahead
    // of the first of them; vignetting would already write into the buffer.
    EXPECT_EQ(ErrorOf([&] { OpenCL::Geometry::ApplyLensCalibration(image, EverythingWithRectangleCrop()); }),
              "OpenCL lens calibration: image width, height and row pitch do not fit its buffer.")
        << forged.name;
    EXPECT_EQ(FormatOpenClApiCounters(calls.Delta()), FormatOpenClApiCounters({})) << forged.name;
    EXPECT_EQ(image.Buffer(), buffer) << forged.name;
    // The download depends on these fields, so the true ones must be back before the pixels can be
    // compared.
    image.width = image.height = 8;
    image.row_pitch = 8 * 16;
    EXPECT_EQ(lens_test::CountMismatches(DownloadFromOpenCl(image), src, 0.0f), 0) << forged.name;
  }
}

// A separate suite name for the image class's own tests, with the program registration inherited.
class OpenClImageTest : public OpenClLensCalibration {};

TEST_F(OpenClImageTest, DefaultImageIsEmpty) {
  const OpenClImage image;
  EXPECT_EQ(image.Buffer(), nullptr);
  EXPECT_EQ(image.Width(), 0);
  EXPECT_EQ(image.Height(), 0);
  // OpenCV type codes start at 0 (CV_8UC1), so -1 cannot be mistaken for a real type.
  EXPECT_EQ(image.Type(), -1);
  EXPECT_EQ(image.RowPitch(), 0);
  EXPECT_TRUE(image.Empty());
}

TEST_F(OpenClImageTest, CreateKeepsAMatchingBufferAndReallocatesOtherwise) {
  const CountedCalls calls;
  OpenClImage image;
  image.Create(10, 6, CV_32FC4);
  const cl_mem first = image.Buffer();
  // Rows are packed: 10 pixels × 16 bytes. The single-channel image below needs 10 × 4 = 40.
  EXPECT_EQ(image.RowPitch(), 160);
  image.Create(10, 6, CV_32FC4);
  EXPECT_EQ(image.Buffer(), first);
  EXPECT_EQ(calls.Delta().create_buffer, 1u);
  // Same width and height, but the type is part of the match, so the old buffer is released and a
  // second one created.
  image.Create(10, 6, CV_32FC1);
  EXPECT_EQ(image.RowPitch(), 40);
  EXPECT_EQ(image.Type(), CV_32FC1);
  EXPECT_EQ(calls.Delta().create_buffer, 2u);
  EXPECT_EQ(calls.Delta().release_mem, 1u);
  image.Release();
  EXPECT_TRUE(image.Empty());
  EXPECT_EQ(image.Type(), -1);
  EXPECT_EQ(calls.Delta().release_mem, 2u);
  image.Release();  // nothing left to release
  EXPECT_EQ(calls.Delta().release_mem, 2u);
}

TEST_F(OpenClImageTest, MovesHandOverTheBuffer) {
  OpenClImage a;
  a.Create(4, 3, CV_32FC4);
  const cl_mem buffer = a.Buffer();
  OpenClImage b(std::move(a));
  EXPECT_EQ(b.Buffer(), buffer);
  // The moved-from image is inspected on purpose: it must be left empty, or two images would own
  // one buffer.
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(a.Type(), -1);

  const CountedCalls calls;
  OpenClImage c;
  c.Create(2, 2, CV_32FC4);
  c = std::move(b);  // c's own buffer is released
  EXPECT_EQ(c.Buffer(), buffer);
  EXPECT_EQ(c.Width(), 4);
  EXPECT_EQ(c.Height(), 3);
  EXPECT_EQ(c.RowPitch(), 64);
  EXPECT_EQ(b.Buffer(), nullptr);
  EXPECT_EQ(b.RowPitch(), 0);
  // The reference turns the next line into a self-move that compilers do not warn about. The image
  // must keep its buffer instead of releasing it first.
  OpenClImage& self = c;
  c = std::move(self);
  EXPECT_EQ(c.Buffer(), buffer);
  // The one release is c's own 2 × 2 buffer; neither taking over b's buffer nor the self-move may
  // add another.
  EXPECT_EQ(calls.Delta().release_mem, 1u);
}

TEST_F(OpenClImageTest, CropCopiesTheRectangleAndFinishesTheQueue) {
  const HostImage src = GradientImage(20, 10);
  const OpenClImage image = UploadToOpenCl(src);
  OpenClImage out;
  const CountedCalls calls;
  // Covers columns 3 to 14 and rows 2 to 6. Source rows are 320 bytes and rows of 12 pixels take
  // 192, so the copy has to step through the two buffers differently.
  image.Crop(out, cv::Rect(3, 2, 12, 5));
  EXPECT_EQ(calls.Delta().queue_finish, 1u);
  EXPECT_EQ(calls.Delta().create_buffer, 1u);
  const HostImage result = DownloadFromOpenCl(out);
  ASSERT_EQ(result.width, 12);
  ASSERT_EQ(result.height, 5);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 12; ++x) {
      // The gradient's x and y channels hold the source column and row, so these two values tell
      // exactly where a pixel came from.
      EXPECT_EQ(result.at(x, y).x, src.at(x + 3, y + 2).x);
      EXPECT_EQ(result.at(x, y).y, src.at(x + 3, y + 2).y);
    }
  }
}

TEST_F(OpenClImageTest, CropIntoItselfKeepsTheSourceUntilTheCopyIsDone) {
  const HostImage src = GradientImage(20, 10);
  OpenClImage image = UploadToOpenCl(src);
  // Source and destination are the same object; allocating the 10 × 6 destination in place would
  // drop the pixels still to be copied.
  image.Crop(image, cv::Rect(5, 4, 10, 6));
  const HostImage result = DownloadFromOpenCl(image);
  ASSERT_EQ(result.width, 10);
  // Pixel (0, 0) comes from (5, 4), hence x = 5; pixel (9, 5) comes from (14, 9), hence y = 9.
  EXPECT_EQ(result.at(0, 0).x, 5.0f);
  EXPECT_EQ(result.at(9, 5).y, 9.0f);
}

TEST_F(OpenClImageTest, CropOfFieldsBeyondTheBufferIsRefusedBeforeTheCopy) {
  for (const ForgedFields& forged : kForgedFields) {
    if (forged.kernels_only) continue;
    OpenClImage image = UploadToOpenCl(GradientImage(8, 8));
    image.width = forged.width;
    image.height = forged.height;
    image.row_pitch = forged.row_pitch;
    OpenClImage out;
    const CountedCalls calls;
    // The rectangle equals the forged size, so it passes any check against the fields, and only
    // the comparison with the real buffer can refuse it.
    EXPECT_EQ(ErrorOf([&] { image.Crop(out, cv::Rect(0, 0, forged.width, forged.height)); }),
              "OpenClImage: width, height and row pitch do not fit the buffer.")
        << forged.name;
    EXPECT_EQ(FormatOpenClApiCounters(calls.Delta()), FormatOpenClApiCounters({})) << forged.name;
    EXPECT_TRUE(out.Empty()) << forged.name;
  }
}

TEST_F(OpenClImageTest, ErrorTexts) {
  // The edge cases are cut to 8 × 6: x 3 + width 6 = 9 and y 1 + height 6 = 7 each pass the edge
  // by one.
  OpenClImage image = UploadToOpenCl(GradientImage(8, 6));
  OpenClImage out;
  const OpenClImage empty;
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"zero width", [&] { out.Create(0, 4, CV_32FC4); }, "OpenClImage: image dimensions must be positive."},
      {"negative height", [&] { out.Create(4, -1, CV_32FC4); }, "OpenClImage: image dimensions must be positive."},
      {"crop of an empty image", [&] { empty.Crop(out, cv::Rect(0, 0, 1, 1)); },
       "OpenClImage: cannot crop an empty image."},
      {"one past the right edge", [&] { image.Crop(out, cv::Rect(3, 0, 6, 6)); },
       "OpenClImage: invalid crop rectangle."},
      {"one past the bottom", [&] { image.Crop(out, cv::Rect(0, 1, 8, 6)); }, "OpenClImage: invalid crop rectangle."},
      {"negative x", [&] { image.Crop(out, cv::Rect(-1, 0, 2, 2)); }, "OpenClImage: invalid crop rectangle."},
      {"zero height", [&] { image.Crop(out, cv::Rect(0, 0, 2, 0)); }, "OpenClImage: invalid crop rectangle."},
      // x + width and y + height would overflow an int.
      {"width up to INT_MAX", [&] { image.Crop(out, cv::Rect(1, 0, INT_MAX, 1)); },
       "OpenClImage: invalid crop rectangle."},
      {"height up to INT_MAX", [&] { image.Crop(out, cv::Rect(0, 5, 1, INT_MAX)); },
       "OpenClImage: invalid crop rectangle."},
      {"origin at INT_MAX", [&] { image.Crop(out, cv::Rect(INT_MAX, 0, 1, 1)); },
       "OpenClImage: invalid crop rectangle."},
      // 16 TiB is beyond any device's allocation limit.
      {"buffer too large", [&] { out.Create(1 << 20, 1 << 20, CV_32FC4); },
       "OpenClImage: clCreateBuffer failed with error -61."},
  };
  // The cases share one destination, which has to stay empty through all the failures. In the last
  // text, -61 is OpenCL's CL_INVALID_BUFFER_SIZE; both dimensions fit an int there, and only their
  // product in bytes is too large.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.call), c.text) << c.name;
  }
  EXPECT_TRUE(out.Empty());  // the failed allocation left it empty
  EXPECT_EQ(out.Type(), -1);
}

}  // namespace
}  // namespace orvane
