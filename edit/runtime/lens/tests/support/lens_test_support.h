#pragma once

// Test helpers: fixture lens databases in a test's directory, the XML they hold, and host
// images of RGBA float pixels for the shared lens math.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/lens/lens_calib_gpu_params.h"
#include "orvane/testing/temp_dir.h"

namespace orvane::lens_test {

// Writes a lensfun database file `name` whose elements are `body` into `dir`; returns the
// directory.
std::filesystem::path WriteDatabase(const orvane::testing::TempDir& dir, std::string_view name, std::string_view body);

// A directory holding the main fixture database, written once per test process.
const std::filesystem::path& MainDatabaseDir();

// Rows of RGBA float pixels, packed.
struct HostImage {
  int width = 0;
  int height = 0;
  std::vector<LensPixel> pixels;

  HostImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h) {}
  size_t step() const { return static_cast<size_t>(width) * sizeof(LensPixel); }
  const char* bytes() const { return reinterpret_cast<const char*>(pixels.data()); }
  char* bytes() { return reinterpret_cast<char*>(pixels.data()); }
  LensPixel& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
  const LensPixel& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// An image whose every pixel differs: (x, y, x + y, 1 + x * y / 100).
HostImage GradientImage(int width, int height);

// The warp of the shared math over a whole image, as the kernels do it.
HostImage WarpOnHost(const HostImage& src, const LensCalibGpuParams& params);

// Every geometric step at once (projection change, ptlens distortion, poly3 TCA, a scale and the
// circle crop) and vignetting terms, for a width x height image, one normalised unit per 40 pixels.
LensCalibGpuParams RichRecord(int width, int height);

// The vignetting of the shared math over a whole image, in place.
HostImage VignettingOnHost(const HostImage& src, const LensCalibGpuParams& params);

// How many channel values of two same-sized images differ by more than `tolerance` × (1 + |expected|):
// a device's trigonometry may differ from the host's in the last bits.
int CountMismatches(const HostImage& actual, const HostImage& expected, float tolerance = 2e-3f);

}  // namespace orvane::lens_test
