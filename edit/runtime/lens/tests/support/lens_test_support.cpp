/*
 * Builds the inputs and expected results of the lens tests. Synthetic images and a full parameter
 * record go through the shared per-pixel lens functions on the host, and the mismatch count then
 * compares that reference with a device's output. Because both sides use the same math, a
 * difference points to the kernel, the buffers or the rounding, not to the formulas. Fixture
 * databases are written as XML files into temporary directories.
 */
#include "support/lens_test_support.h"

#include "support/lens_fixtures.h"

#include <cmath>
#include <string>

namespace orvane::lens_test {

namespace fs = std::filesystem;

fs::path WriteDatabase(const orvane::testing::TempDir& dir, std::string_view name, std::string_view body) {
  std::string xml = "<lensdatabase version=\"1\">\n";
  xml.append(body).append("\n</lensdatabase>\n");
  dir.write(name, xml);
  return dir.path();
}

const fs::path& MainDatabaseDir() {
  static const orvane::testing::TempDir dir;
  // Initialised after dir and destroyed before it. The static directory object stays alive for the
  // whole process, so the returned reference remains usable across tests.
  static const fs::path path = WriteDatabase(dir, "main.xml", kMainDatabase);
  return path;
}

HostImage GradientImage(int width, int height) {
  HostImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at(x, y) = LensMakePixel(static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + y),
                                     1.0f + static_cast<float>(x * y) / 100.0f);
    }
  }
  return image;
}

HostImage WarpOnHost(const HostImage& src, const LensCalibGpuParams& params) {
  HostImage dst(src.width, src.height);
  for (int y = 0; y < dst.height; ++y) {
    for (int x = 0; x < dst.width; ++x) {
      // Writes to a separate image because the warp samples other positions than (x, y), which
      // must still hold source values.
      dst.at(x, y) = LensWarpPixel(src.bytes(), src.step(), src.width, src.height, x, y, &params);
    }
  }
  return dst;
}

// Every geometric step at once: projection change, ptlens distortion, poly3 TCA, a scale and
// the circle crop, plus vignetting terms.
LensCalibGpuParams RichRecord(int width, int height) {
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  p.image_width = p.crop_reference_width = width;
  p.image_height = p.crop_reference_height = height;
  p.norm_scale = 1.0f / 40.0f;
  p.inv_norm_scale = 40.0f;
  // Slightly off the middle, so that swapped or mirrored axes show up: width 64 gives (32 + 0.5) /
  // 40 = 0.8125.
  p.center_x = (width * 0.5f + 0.5f) / 40.0f;
  p.center_y = (height * 0.5f - 1.0f) / 40.0f;
  p.source_projection = ORVANE_LENS_PROJECTION_EQUISOLID;
  p.target_projection = ORVANE_LENS_PROJECTION_RECT;
  p.apply_projection = 1;
  p.distortion_model = ORVANE_LENS_DISTORTION_PTLENS;
  p.distortion_terms[0] = 0.02f;
  p.distortion_terms[1] = -0.05f;
  p.distortion_terms[2] = 0.03f;
  p.apply_distortion = 1;
  p.tca_model = ORVANE_LENS_TCA_POLY3;
  p.tca_terms[0] = 1.002f;
  p.tca_terms[1] = 0.998f;
  p.tca_terms[2] = 0.001f;
  p.tca_terms[5] = -0.002f;
  p.apply_tca = 1;
  p.scale = 1.1f;
  p.crop_bounds[0] = 0.1f;
  p.crop_bounds[1] = 0.9f;
  p.crop_bounds[2] = 0.05f;
  p.crop_bounds[3] = 0.95f;
  p.crop_mode = ORVANE_LENS_CROP_CIRCLE;
  p.apply_crop = p.circle_crop = 1;
  // Only the terms are set; apply_vignetting is left to the caller, which lets one record serve
  // tests with and without it.
  p.vignetting_terms[0] = -0.3f;
  p.vignetting_terms[1] = 0.1f;
  p.vignetting_terms[2] = -0.02f;
  return p;
}

HostImage VignettingOnHost(const HostImage& src, const LensCalibGpuParams& params) {
  // Works on a copy, so the caller's source stays usable for further cases.
  HostImage image = src;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      LensVignettingPixel(image.bytes(), image.step(), x, y, &params);
    }
  }
  return image;
}

int CountMismatches(const HostImage& actual, const HostImage& expected, float tolerance) {
  if (actual.width != expected.width || actual.height != expected.height) {
    // Images of different size count as wrong in every expected channel, for example 8 × 8 × 4 =
    // 256, and the pixel loop never indexes past the smaller one.
    return static_cast<int>(expected.pixels.size()) * 4;
  }
  int mismatches = 0;
  for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
    const LensPixel& a = actual.pixels[i];
    const LensPixel& e = expected.pixels[i];
    const float pairs[4][2] = {{a.x, e.x}, {a.y, e.y}, {a.z, e.z}, {a.w, e.w}};
    for (const auto& [value, reference] : pairs) {
      // Written as a negated "within tolerance" so that a NaN, for which every comparison is
      // false, counts as a mismatch. For an expected 63 the default tolerance allows 0.002 × 64 =
      // 0.128.
      if (!(std::fabs(value - reference) <= tolerance * (1.0f + std::fabs(reference)))) {
        ++mismatches;
      }
    }
  }
  return mismatches;
}

}  // namespace orvane::lens_test
