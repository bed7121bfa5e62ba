// The shared per-pixel lens math on the host, and the rectangle crop region.
#include <gtest/gtest.h>

#include <cmath>

#include "lens_correction_plan.h"
#include "lens_crop_roi.h"
#include "support/lens_test_support.h"

namespace orvane {
namespace {

using lens_test::GradientImage;
using lens_test::HostImage;
using lens_test::WarpOnHost;

// A record for a w x h image with one normalised unit per `pixels_per_unit` pixels, centred.
LensCalibGpuParams Record(int w, int h, float pixels_per_unit = 100.0f) {
  // Each test starts from the default record and switches on only what it needs. Here the crop
  // reference equals the image, so crop bounds act on the frame itself.
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  p.image_width = p.crop_reference_width = w;
  p.image_height = p.crop_reference_height = h;
  p.norm_scale = 1.0f / pixels_per_unit;
  p.inv_norm_scale = pixels_per_unit;
  // The centre is in normalised units, halfway between the first and last pixel centres. A width
  // of 101 at 100 pixels per unit gives 0.5, which is pixel 50; a width of 10 gives pixel position
  // 4.5, between two columns.
  p.center_x = (w - 1) * 0.5f / pixels_per_unit;
  p.center_y = (h - 1) * 0.5f / pixels_per_unit;
  return p;
}

// EXPECT_NEAR accepts a difference equal to the tolerance, so a tolerance of 0 demands equal
// channels. A NaN fails at any tolerance.
void ExpectPixel(const LensPixel& actual, const LensPixel& expected, float tolerance, const char* what) {
  EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
  EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
  EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
  EXPECT_NEAR(actual.w, expected.w, tolerance) << what;
}

TEST(LensVignetting, GainOfThePolynomialAndOneWhereItVanishes) {
  // One pixel per unit and a centre at column 2 make the radius |x - 2|, so columns 0 to 4 have
  // radii 2, 1, 0, 1, 2.
  LensCalibGpuParams p = Record(5, 1, 1.0f);
  p.center_x = 2.0f;
  p.center_y = 0.0f;
  EXPECT_EQ(LensVignettingGain(&p, 0, 0), 1.0f);  // all terms zero
  p.vignetting_terms[0] = -1.0f;                  // g = 1 - r^2: zero at r = 1
  // At r = 1 the polynomial is 1 - 1 = 0 and has no reciprocal; the gain must fall back to 1
  // instead of becoming infinite.
  EXPECT_EQ(LensVignettingGain(&p, 1, 0), 1.0f);
  EXPECT_EQ(LensVignettingGain(&p, 3, 0), 1.0f);
  EXPECT_FLOAT_EQ(LensVignettingGain(&p, 2, 0), 1.0f);
  p.vignetting_terms[1] = 0.5f;
  p.vignetting_terms[2] = 0.25f;
  // The gain is the reciprocal of a polynomial in even powers of r. Column 0 has r = 2, so the
  // powers are 4, 16 and 64, the sum is 1 - 4 + 8 + 16 = 21 and the gain is 1/21.
  EXPECT_FLOAT_EQ(LensVignettingGain(&p, 0, 0), 1.0f / (1.0f - 4.0f + 0.5f * 16.0f + 0.25f * 64.0f));

  HostImage image = GradientImage(5, 1);
  // LensVignettingPixel overwrites the pixel in place, so the expected values must come from a
  // copy taken before the loop.
  const HostImage before = image;
  for (int x = 0; x < 5; ++x) {
    LensVignettingPixel(image.bytes(), image.step(), x, 0, &p);
    const float gain = LensVignettingGain(&p, x, 0);
    const LensPixel& b = before.at(x, 0);
    // Only the three colour channels take the gain; alpha must come through unscaled.
    ExpectPixel(image.at(x, 0), LensMakePixel(b.x * gain, b.y * gain, b.z * gain, b.w), 1e-6f, "vignetting");
  }
}

TEST(LensWarp, NothingToApplyReproducesTheSource) {
  const HostImage src = GradientImage(33, 17);
  // With 7 pixels per unit the scale 1/7 is not exact in float, so a position converted to units
  // and back can miss the whole pixel slightly. The bilinear sample may then mix in a little of a
  // neighbour, hence the tolerance.
  const HostImage dst = WarpOnHost(src, Record(33, 17, 7.0f));
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      ExpectPixel(dst.at(x, y), src.at(x, y), 1e-3f, "identity");
    }
  }
}

TEST(LensWarp, ScaleTwoEnlargesAboutTheOpticalCentre) {
  LensCalibGpuParams p = Record(101, 101);
  // Enlarging the output means reading closer to the centre, so the offset is divided by the
  // scale: output (100, 30) reads (75, 40), while (50, 50) stays where it is.
  p.scale = 2.0f;
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{100, 30}, std::pair{50, 50}}) {
    const LensPoint source = LensWarpSourcePositions(&p, x, y).green;
    EXPECT_NEAR(source.x, 50.0f + (x - 50.0f) / 2.0f, 1e-3f);
    EXPECT_NEAR(source.y, 50.0f + (y - 50.0f) / 2.0f, 1e-3f);
  }
}

TEST(LensWarp, SourcesOutsideReadTransparentBlackAndBordersBlend) {
  const HostImage src = GradientImage(10, 10);
  LensCalibGpuParams p = Record(10, 10);
  p.scale = 0.5f;  // output point u reads 2u: the outer ring comes from outside
  const HostImage dst = WarpOnHost(src, p);
  // The centre is 4.5, so output 0 reads 4.5 - 4.5 * 2 = -4.5 on both axes. That is more than a
  // pixel outside, no tap touches the image and the result is exactly zero.
  ExpectPixel(dst.at(0, 0), LensMakePixel(0, 0, 0, 0), 0.0f, "outside");
  // Output 2 reads source -0.5: half of column 0 blends in, the other tap reads zero.
  const LensPoint s = LensWarpSourcePositions(&p, 2, 4).green;
  EXPECT_NEAR(s.x, -0.5f, 1e-4f);
  const LensPixel edge = dst.at(2, 4);
  // Sampling column 0 at the same fractional row repeats the vertical blend of the edge pixel,
  // which leaves the horizontal weight of 0.5 as the only difference.
  const LensPixel row0 = BilinearSample(src.bytes(), src.step(), 10, 10, LensMakePoint(0.0f, s.y));
  EXPECT_NEAR(edge.w, 0.5f * row0.w, 1e-4f);
  // Far away and non-finite positions read zero without reaching an integer conversion.
  for (const float far : {1.6e16f, -1.6e16f, NAN, INFINITY}) {
    // Converting NaN, infinity or a value beyond the integer range to an integer is undefined in
    // C++, so the sampler has to reject the position while it is still a float. The row, 2, is
    // valid, so x alone must cause the rejection.
    ExpectPixel(BilinearSample(src.bytes(), src.step(), 10, 10, LensMakePoint(far, 2.0f)), LensMakePixel(0, 0, 0, 0),
                0.0f, "far");
  }
}

TEST(LensWarp, TcaWithUnitFactorsEqualsTheWholePixelSample) {
  const HostImage src = GradientImage(40, 30);
  LensCalibGpuParams p = Record(40, 30, 20.0f);
  // Distortion stays on so that the per-channel path starts from positions that have already
  // moved, not from whole pixels.
  p.apply_distortion = 1;
  p.distortion_model = 1;
  p.distortion_terms[0] = -0.05f;
  const HostImage plain = WarpOnHost(src, p);
  p.apply_tca = 1;
  for (const int model : {1, 2}) {
    p.tca_model = model;
    // The first term is the red factor and the second the blue one in both models. At 1 all
    // channels share one position, and the zero tolerance requires the separate channel samples to
    // equal the whole-pixel sample exactly.
    p.tca_terms[0] = p.tca_terms[1] = 1.0f;
    const HostImage tca = WarpOnHost(src, p);
    for (std::size_t i = 0; i < tca.pixels.size(); ++i) {
      ExpectPixel(tca.pixels[i], plain.pixels[i], 0.0f, "unit TCA");
    }
  }
  // Red and blue move radially by their own factors; green and alpha stay.
  p.tca_model = 1;
  p.tca_terms[0] = 1.01f;
  p.tca_terms[1] = 0.99f;
  const LensWarpSource s = LensWarpSourcePositions(&p, 5, 7);
  const LensPoint centre = LensMakePoint(19.5f, 14.5f);
  // The factors apply to the offset left after distortion, so red and blue are compared with the
  // green source position and not with output pixel (5, 7).
  EXPECT_NEAR(s.red.x - centre.x, 1.01f * (s.green.x - centre.x), 1e-3f);
  EXPECT_NEAR(s.blue.y - centre.y, 0.99f * (s.green.y - centre.y), 1e-3f);
}

TEST(LensWarp, ThobyTargetBlanksPointsBeyondItsRange) {
  LensCalibGpuParams p = Record(401, 401, 100.0f);
  p.apply_projection = 1;
  p.source_projection = ORVANE_LENS_PROJECTION_RECT;
  p.target_projection = ORVANE_LENS_PROJECTION_THOBY;
  p.scale = 1.25f;
  // Radius after the scale: 1.47 at 1.47 * 1.25 * 100 pixels from the centre.
  EXPECT_GT(std::fabs(LensWarpSourcePositions(&p, 200 + 184, 200).green.x), 1e15f);
  // One pixel nearer, 183 / 125 = 1.464 is still below 1.47 and gives an ordinary position. At 184
  // the radius is 1.472, and the huge coordinate returned there makes the sampler yield a
  // transparent pixel.
  EXPECT_LT(std::fabs(LensWarpSourcePositions(&p, 200 + 183, 200).green.x), 1e4f);
  const HostImage src = GradientImage(401, 401);
  EXPECT_EQ(LensWarpPixel(src.bytes(), src.step(), 401, 401, 200 + 184, 200, &p).w, 0.0f);
}

TEST(LensProjections, RoundTripsThroughTheEquirectangularForm) {
  for (int projection = 1; projection <= 8; ++projection) {
    // The radii, about 0.36 and 0.40, stay inside projections of limited range such as Thoby. The
    // origin is included because a direction computed as x / r would be 0 / 0 there.
    for (const LensPoint p : {LensMakePoint(0.3f, -0.2f), LensMakePoint(-0.05f, 0.4f), LensMakePoint(0.0f, 0.0f)}) {
      const LensPoint back = ConvertERectToProjection(ConvertProjectionToERect(p, projection), projection);
      EXPECT_NEAR(back.x, p.x, 2e-5f) << "projection " << projection;
      EXPECT_NEAR(back.y, p.y, 2e-5f) << "projection " << projection;
    }
  }
  // A rectilinear point at 45 degrees lies at fisheye radius pi/4, equisolid 2 sin(pi/8).
  const LensPoint erect = ConvertProjectionToERect(LensMakePoint(1.0f, 0.0f), ORVANE_LENS_PROJECTION_RECT);
  EXPECT_NEAR(ConvertERectToProjection(erect, ORVANE_LENS_PROJECTION_FISHEYE).x, 0.785398f, 1e-5f);
  // For an angle t from the axis the equisolid radius is 2 sin(t / 2), about 0.765 here, and the
  // stereographic one is 2 tan(t / 2), about 0.828.
  EXPECT_NEAR(ConvertERectToProjection(erect, ORVANE_LENS_PROJECTION_EQUISOLID).x, 2.0f * std::sin(M_PI / 8), 1e-5f);
  EXPECT_NEAR(ConvertERectToProjection(erect, ORVANE_LENS_PROJECTION_STEREOGRAPHIC).x, 2.0f * std::tan(M_PI / 8),
              1e-5f);
  // The equisolid limit (the point opposite the axis) has no answer.
  EXPECT_TRUE(
      LensIsInvalid(ConvertERectToProjection(LensMakePoint(3.14159265f, 0.0f), ORVANE_LENS_PROJECTION_EQUISOLID)));
}

TEST(LensCircleCrop, ClearsAlphaOutsideTheCircle) {
  LensCalibGpuParams p = Record(400, 400);
  p.circle_crop = 1;
  // The bounds are fractions in the order left, right, top, bottom. They give 40 to 360 across and
  // 80 to 320 down; the shorter side, 240, sets the radius of 120.
  p.crop_bounds[0] = 0.1f;
  p.crop_bounds[1] = 0.9f;
  p.crop_bounds[2] = 0.2f;
  p.crop_bounds[3] = 0.8f;
  const CropRectPx rect = ResolveCropRectPxDevice(&p);
  EXPECT_FLOAT_EQ(rect.left, 40.0f);
  EXPECT_FLOAT_EQ(rect.bottom, 320.0f);
  const LensPixel opaque = LensMakePixel(1, 2, 3, 4);
  // Row 85 is 115 pixels from the centre and keeps its alpha of 4 as it is. Row 75 is 125 away and
  // loses alpha only; its colour stays.
  EXPECT_EQ(ApplyCircleCropAlpha(&p, 200, 85, opaque).w, 4.0f);  // centre (200, 200), radius 120
  const LensPixel cleared = ApplyCircleCropAlpha(&p, 200, 75, opaque);
  EXPECT_EQ(cleared.w, 0.0f);
  EXPECT_EQ(cleared.x, 1.0f);
  p.circle_crop = 0;
  EXPECT_EQ(ApplyCircleCropAlpha(&p, 200, 75, opaque).w, 4.0f);
}

TEST(LensCropRect, PortraitTakesTheLongSideBoundsVertically) {
  LensCalibGpuParams p = Record(4000, 6000);
  p.crop_bounds[0] = 0.1f;
  p.crop_bounds[1] = 0.9f;
  p.crop_bounds[2] = 0.2f;
  p.crop_bounds[3] = 0.8f;
  const CropRectPx rect = lens_detail::ResolveCropRectPxHost(p);
  // The first pair of bounds belongs to the longer side. In portrait it runs down the height, 0.1
  // * 6000 = 600 for the top, and the second pair runs across, 0.2 * 4000 = 800 for the left.
  EXPECT_FLOAT_EQ(rect.left, 800.0f);
  EXPECT_FLOAT_EQ(rect.right, 3200.0f);
  EXPECT_FLOAT_EQ(rect.top, 600.0f);
  EXPECT_FLOAT_EQ(rect.bottom, 5400.0f);
  // A reference side of zero gives an all-zero rectangle.
  p.crop_reference_height = 0;
  const CropRectPx none = lens_detail::ResolveCropRectPxHost(p);
  EXPECT_EQ(none.left + none.right + none.top + none.bottom, 0.0f);
}

TEST(RectCropRoi, LiesInsideTheFrameAndIsAtLeastOnePixel) {
  struct Case {
    const char* name;
    int w, h;
    float left, right, top, bottom;
    cv::Rect roi;
  } cases[] = {
      {"landscape", 6000, 4000, 0.1f, 0.9f, 0.2f, 0.8f, {600, 800, 4800, 2400}},
      {"portrait", 4000, 6000, 0.1f, 0.9f, 0.2f, 0.8f, {800, 600, 2400, 4800}},
      {"reversed pairs", 6000, 4000, 0.9f, 0.1f, 0.8f, 0.2f, {600, 800, 4800, 2400}},
      {"beyond the frame", 600, 400, -0.1f, 1.2f, -0.5f, 1.5f, {0, 0, 600, 400}},
      {"empty region", 600, 400, 0.5f, 0.5f, 0.25f, 0.25f, {300, 100, 1, 1}},
      {"collapsed at the far edge", 600, 400, 1.2f, 1.3f, 1.1f, 1.4f, {599, 399, 1, 1}},
      {"halves round away from zero", 10, 10, 0.05f, 0.95f, 0.25f, 0.75f, {1, 3, 9, 5}},
      {"no reference", 0, 400, 0.1f, 0.9f, 0.2f, 0.8f, {0, 0, 0, 0}},
  };
  // Reversed pairs are put in order, edges are clamped to the frame and an empty span grows to one
  // pixel: 1.2 * 600 = 720 ends as column 599, width 1. In the 10 x 10 case 0.5 rounds to 1 and
  // 9.5 to 10, giving width 9; a square is treated as landscape. Without a valid reference the
  // region is empty.
  for (const Case& c : cases) {
    LensCalibGpuParams p = DefaultLensCalibGpuParams();
    p.crop_reference_width = c.w;
    p.crop_reference_height = c.h;
    p.crop_bounds[0] = c.left;
    p.crop_bounds[1] = c.right;
    p.crop_bounds[2] = c.top;
    p.crop_bounds[3] = c.bottom;
    EXPECT_EQ(lens_detail::ComputeRectCropRoi(p), c.roi) << c.name;
  }
}

}  // namespace
}  // namespace orvane

namespace orvane::lens_detail {
namespace {

TEST(LensCorrectionPlan, CompletesSizesAndDecidesTheSteps) {
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  p.image_width = 10;  // one side not positive: both become the image's
  p.crop_reference_width = 0;
  p.crop_reference_height = 7;
  // The completed sizes go into plan.record. The caller's record keeps its width of 10, which the
  // checks after the next two assignments rely on.
  LensCorrectionPlan plan = PlanLensCorrection(p, 640, 480);
  EXPECT_EQ(plan.record.image_width, 640);
  EXPECT_EQ(plan.record.image_height, 480);
  EXPECT_EQ(plan.record.crop_reference_width, 640);
  EXPECT_EQ(plan.record.crop_reference_height, 480);
  EXPECT_FALSE(plan.Any());
  // With both sides of each pair positive, the sizes are kept even though they differ from the 640
  // x 480 passed in.
  p.image_height = 20;
  p.crop_reference_width = 30;
  EXPECT_EQ(PlanLensCorrection(p, 640, 480).record.image_width, 10);
  EXPECT_EQ(PlanLensCorrection(p, 640, 480).record.crop_reference_height, 7);

  struct Case {
    const char* name;
    int LensCalibGpuParams::*flag;
    int crop_mode;
    bool vignetting, warp, rect_crop;
  } cases[] = {
      {"vignetting", &LensCalibGpuParams::apply_vignetting, 0, true, false, false},
      {"distortion", &LensCalibGpuParams::apply_distortion, 0, false, true, false},
      {"tca", &LensCalibGpuParams::apply_tca, 0, false, true, false},
      {"projection", &LensCalibGpuParams::apply_projection, 0, false, true, false},
      {"circle crop", &LensCalibGpuParams::circle_crop, 2, false, true, false},
      {"rectangle crop", &LensCalibGpuParams::apply_crop, 1, false, false, true},
      {"crop of mode circle alone", &LensCalibGpuParams::apply_crop, 2, false, false, false},
  };
  for (const Case& c : cases) {
    LensCalibGpuParams q = DefaultLensCalibGpuParams();
    // The member pointer switches on a single flag in a fresh record, so each row shows what that
    // flag decides alone. A circle crop runs within the warp and depends on circle_crop;
    // apply_crop with mode 2 starts no step.
    q.*c.flag = 1;
    q.crop_mode = c.crop_mode;
    const LensCorrectionPlan decided = PlanLensCorrection(q, 8, 8);
    EXPECT_EQ(decided.vignetting, c.vignetting) << c.name;
    EXPECT_EQ(decided.warp, c.warp) << c.name;
    EXPECT_EQ(decided.rect_crop, c.rect_crop) << c.name;
  }
  // The region is printed as x, y, width, height, not as two corners.
  EXPECT_EQ(RectCropLine(6000, 4000, {600, 800, 4800, 2400}),
            "LensCalib CUDA rect crop: src=6000x4000 roi=(600, 800, 4800, 2400)");
  EXPECT_EQ(RectCropResultLine(4800, 2400), "LensCalib CUDA rect crop result: 4800x2400");
}

}  // namespace
}  // namespace orvane::lens_detail
