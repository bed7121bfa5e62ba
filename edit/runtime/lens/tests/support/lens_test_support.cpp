#include "support/lens_test_support.h"

#include "support/lens_fixtures.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace orvane::lens_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("orvane-lens-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path TempDir::WriteDatabase(std::string_view name, std::string_view body) const {
  std::ofstream out(path_ / name, std::ios::binary);
  out << "<lensdatabase version=\"1\">\n" << body << "\n</lensdatabase>\n";
  return path_;
}

const fs::path& MainDatabaseDir() {
  static const TempDir dir;
  static const fs::path path = dir.WriteDatabase("main.xml", kMainDatabase);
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
      dst.at(x, y) = LensWarpPixel(src.bytes(), src.step(), src.width, src.height, x, y, &params);
    }
  }
  return dst;
}

}  // namespace orvane::lens_test
