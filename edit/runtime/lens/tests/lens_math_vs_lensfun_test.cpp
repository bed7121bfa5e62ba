// The shared lens math against lensfun 0.3.3's own modifier, pixel by pixel. Two differences of
// normalisation are undone on lensfun's side: 0.3.3 keeps the centre factor d of its poly3 and
// ptlens models (our terms fold it in, so ours at scale S equals 0.3.3 at scale S * d), and
// 0.3.3 measures the frame by pixel centres, hypot(w - 1, h - 1), where ours uses hypot(w, h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <lensfun/lensfun.h>

#include "lensfun_compat.h"
#include "orvane/lens/lens_calibration_resolver.h"
#include "support/lens_fixtures.h"
#include "support/lens_test_support.h"

namespace orvane {
namespace {

struct Shot {
  const char* camera;
  const char* lens;
  float focal;
  float aperture;
  int width;
  int height;
};

LensInputMeta MetaOf(const Shot& shot, const char* camera_maker) {
  LensInputMeta meta;
  meta.camera_maker = camera_maker;
  meta.camera_model = shot.camera;
  meta.lens_model = shot.lens;
  meta.focal_length_mm = shot.focal;
  meta.aperture = shot.aperture;
  return meta;
}

LensProfileResolution ResolveQuietly(const LensInputMeta& meta, const LensCorrectionSettings& settings) {
  ::testing::internal::CaptureStdout();
  LensProfileResolution r = LensCalibrationResolver::ResolveProfile(meta, settings, false);
  ::testing::internal::GetCapturedStdout();
  return r;
}

// Our record for the shot, bound to the image size, at scale 1.
LensCalibGpuParams Resolve(const std::filesystem::path& db, const Shot& shot, bool distortion, bool tca,
                           bool vignetting, const char* camera_maker = "Orvane", const char* target = nullptr) {
  LensCorrectionSettings settings;
  settings.apply_projection = target != nullptr;
  settings.target_projection = target != nullptr ? target : "unknown";
  settings.database_path = db;
  settings.apply_distortion = distortion;
  settings.apply_tca = tca;
  settings.apply_vignetting = vignetting;
  settings.apply_crop = false;
  settings.auto_scale = false;
  const LensInputMeta meta = MetaOf(shot, camera_maker);
  const LensProfileResolution r = ResolveQuietly(meta, settings);
  EXPECT_EQ(r.status, 0) << shot.lens;
  LensCalibGpuParams params = r.params;
  LensCalibrationResolver::BindImageExtent(r.input, db, params, shot.width, shot.height);
  return params;
}

// lensfun's own modifier for the same shot.
class LensfunModifier {
 public:
  LensfunModifier(const std::filesystem::path& db_dir, const Shot& shot, int flags, const char* camera_maker = "Orvane",
                  int target_type = 0)
      : db_(lf_db_new(), lf_db_destroy), width_(shot.width), height_(shot.height) {
    EXPECT_TRUE(lf_db_load_directory(db_.get(), db_dir.c_str()));
    const lfCamera** cameras = lf_db_find_cameras(db_.get(), camera_maker, shot.camera);
    EXPECT_NE(cameras, nullptr);
    const lfCamera* camera = cameras[0];
    crop_ = camera->CropFactor;
    lf_free(cameras);
    const lfLens** lenses = lf_db_find_lenses_hd(db_.get(), camera, nullptr, shot.lens, 3);
    EXPECT_NE(lenses, nullptr);
    for (const lfLens** lens = lenses; *lens != nullptr; ++lens) {
      if (std::string((*lens)->Model) == shot.lens) {
        lens_ = *lens;
      }
    }
    lf_free(lenses);
    EXPECT_NE(lens_, nullptr) << shot.lens;

    float d = 1.0f;
    lfLensCalibDistortion distortion{};
    if ((flags & LF_MODIFY_DISTORTION) && lf_lens_interpolate_distortion(lens_, shot.focal, &distortion)) {
      d = lensfun_compat::DistortionCentreFactor(distortion.Model, distortion.Terms);
    }
    hyp0_ = std::hypot(double(width_), double(height_));
    hyp1_ = std::hypot(width_ - 1.0, height_ - 1.0);
    modifier_ = lf_modifier_new(lens_, crop_, width_, height_);
    lf_modifier_initialize(
        modifier_, lens_, LF_PF_F32, shot.focal, shot.aperture, 1000.0f, static_cast<float>(d * hyp0_ / hyp1_),
        target_type != 0 ? static_cast<lfLensType>(target_type) : lens_->Type, flags | LF_MODIFY_SCALE, false);
  }
  ~LensfunModifier() { lf_modifier_destroy(modifier_); }

  // Red, green and blue source positions of output pixel (x, y), in our frame measure.
  std::vector<LensPoint> Positions(int x, int y, LensPoint centre) const {
    float res[6];
    EXPECT_TRUE(lf_modifier_apply_subpixel_geometry_distortion(modifier_, float(x), float(y), 1, 1, res));
    std::vector<LensPoint> points;
    for (int i = 0; i < 3; ++i) {
      points.push_back(LensMakePoint(float(centre.x + (res[2 * i] - centre.x) * hyp0_ / hyp1_),
                                     float(centre.y + (res[2 * i + 1] - centre.y) * hyp0_ / hyp1_)));
    }
    return points;
  }

  // lensfun's vignetting gain at the point whose 0.3.3 radius equals ours at (x, y).
  float Gain(int x, int y, LensPoint centre) const {
    float pixel[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const float lx = float(centre.x + (x - centre.x) * hyp1_ / hyp0_);
    const float ly = float(centre.y + (y - centre.y) * hyp1_ / hyp0_);
    EXPECT_TRUE(
        lf_modifier_apply_color_modification(modifier_, pixel, lx, ly, 1, 1, LF_CR_4(RED, GREEN, BLUE, UNKNOWN), 16));
    return pixel[1];
  }

 private:
  std::unique_ptr<lfDatabase, void (*)(lfDatabase*)> db_;
  const lfLens* lens_ = nullptr;
  lfModifier* modifier_ = nullptr;
  float crop_ = 1.0f;
  int width_;
  int height_;
  double hyp0_ = 0.0;
  double hyp1_ = 0.0;
};

// Sample pixels: a grid with the borders and corners.
std::vector<std::pair<int, int>> Samples(int width, int height) {
  std::vector<std::pair<int, int>> samples;
  const int steps = 24;
  for (int j = 0; j <= steps; ++j) {
    for (int i = 0; i <= steps; ++i) {
      samples.emplace_back((width - 1) * i / steps, (height - 1) * j / steps);
    }
  }
  return samples;
}

LensPoint PixelCentre(const LensCalibGpuParams& p) {
  return LensMakePoint(p.center_x * p.inv_norm_scale, p.center_y * p.inv_norm_scale);
}

// Largest differences over the sample pixels: source positions (pixels, every channel) and
// vignetting gains.
struct Differences {
  double geometry = 0.0;
  double gain = 0.0;
};

Differences Compare(const LensCalibGpuParams& params, const LensfunModifier& lensfun, const Shot& shot,
                    bool with_gain) {
  const LensPoint centre = PixelCentre(params);
  Differences worst;
  for (const auto& [x, y] : Samples(shot.width, shot.height)) {
    const LensWarpSource ours = LensWarpSourcePositions(&params, x, y);
    const std::vector<LensPoint> theirs = lensfun.Positions(x, y, centre);
    const LensPoint mine[3] = {ours.red, ours.green, ours.blue};
    for (int c = 0; c < 3; ++c) {
      if (std::fabs(mine[c].x) > 1e6f) {
        continue;  // beyond the Thoby range our math has no answer; 0.3.3 answers something
      }
      worst.geometry =
          std::max(worst.geometry, std::hypot(double(mine[c].x) - theirs[c].x, double(mine[c].y) - theirs[c].y));
    }
    if (with_gain) {
      worst.gain =
          std::max(worst.gain, std::fabs(double(LensVignettingGain(&params, x, y)) - lensfun.Gain(x, y, centre)));
    }
  }
  return worst;
}

class AgainstLensfun : public ::testing::Test {
 protected:
  // Largest distance between our and lensfun's source positions, over every channel.
  double GeometryError(const std::filesystem::path& db, const Shot& shot, bool distortion, bool tca,
                       const char* target = nullptr) {
    LensCalibGpuParams params = Resolve(db, shot, distortion, tca, false, "Orvane", target);
    params.scale = 1.0f;
    const int flags = (distortion ? LF_MODIFY_DISTORTION : 0) | (tca ? LF_MODIFY_TCA : 0) |
                      (target != nullptr ? LF_MODIFY_GEOMETRY : 0);
    const LensfunModifier lensfun(db, shot, flags, "Orvane", params.target_projection);
    return Compare(params, lensfun, shot, false).geometry;
  }

  const std::filesystem::path& db_ = lens_test::MainDatabaseDir();
};

TEST_F(AgainstLensfun, DistortionAndTcaPerPixel) {
  struct Case {
    const char* name;
    Shot shot;
    bool distortion;
    bool tca;
  } cases[] = {
      {"poly3 with poly3 TCA", {"Alpha One", "Orvane Prime 20mm f/2.8", 20, 2.8f, 600, 400}, true, true},
      {"poly3, portrait, odd size", {"Alpha One", "Orvane Prime 20mm f/2.8", 20, 2.8f, 401, 601}, true, false},
      {"poly3 TCA alone", {"Alpha One", "Orvane Prime 20mm f/2.8", 20, 2.8f, 600, 400}, false, true},
      {"ptlens off centre", {"Alpha One", "Orvane Fisheye 8mm f/3.5", 8, 3.5f, 600, 400}, true, false},
      {"poly5 with linear TCA", {"Alpha One", "Orvane Linear 35mm f/2", 35, 2.0f, 1500, 1000}, true, true},
      {"poly3 on another crop factor", {"Beta Two", "Orvane Prime 20mm f/2.8", 20, 2.8f, 600, 450}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_LT(GeometryError(db_, c.shot, c.distortion, c.tca), 1e-3) << c.name;
  }
}

// Projection changes go through the equirectangular form in units of the focal length. Lenses
// with a real-focal-length table are left out: for those 0.3.3 converts in units of the table's
// value divided by the distortion's centre factor, where ours takes the table's value.
TEST_F(AgainstLensfun, ProjectionChangePerPixel) {
  const Shot fisheye{"Alpha One", "Orvane Fisheye 8mm f/3.5", 8, 3.5f, 600, 400};
  const Shot rectilinear{"Alpha One", "Orvane Linear 35mm f/2", 35, 2.0f, 600, 400};
  for (const char* target :
       {"rectilinear", "fisheye", "panoramic", "equirectangular", "orthographic", "stereographic", "thoby"}) {
    EXPECT_LT(GeometryError(db_, fisheye, false, false, target), 1e-3) << "equisolid to " << target;
    EXPECT_LT(GeometryError(db_, fisheye, true, false, target), 1e-3) << "equisolid to " << target << ", ptlens";
  }
  for (const char* target :
       {"fisheye", "panoramic", "equirectangular", "equisolid", "orthographic", "stereographic", "thoby"}) {
    EXPECT_LT(GeometryError(db_, rectilinear, true, true, target), 1e-3) << "rectilinear to " << target;
  }
}

TEST_F(AgainstLensfun, VignettingGainPerPixel) {
  struct Case {
    const char* name;
    Shot shot;
  } cases[] = {
      {"calibration crop factor", {"Alpha One", "Orvane Prime 20mm f/2.8", 20, 2.8f, 600, 400}},
      {"portrait", {"Alpha One", "Orvane Prime 20mm f/2.8", 20, 2.8f, 401, 601}},
      // The radius is measured in half-diagonals of the calibration frame, not of this camera's.
      {"smaller sensor than the calibration", {"Beta Two", "Orvane Prime 20mm f/2.8", 20, 2.8f, 600, 450}},
  };
  for (const Case& c : cases) {
    const LensCalibGpuParams params = Resolve(db_, c.shot, false, false, true);
    const LensfunModifier lensfun(db_, c.shot, LF_MODIFY_VIGNETTING);
    EXPECT_LT(Compare(params, lensfun, c.shot, true).gain, 1e-4) << c.name;
  }
}

// The automatic scale makes the whole output frame come from inside the source: every border
// pixel's source lies in the frame, and the tightest one sits on its edge. Taken unconverted
// from 0.3.3 the scale would be off by the centre factor (2 % here, 6 pixels at the border).
TEST_F(AgainstLensfun, AutomaticScaleFillsTheFrame) {
  for (const Shot shot : {Shot{"Alpha One", "Orvane Prime 20mm f/2.8", 20, 2.8f, 600, 400},
                          Shot{"Alpha One", "Orvane Fisheye 8mm f/3.5", 8, 3.5f, 600, 400}}) {
    LensCorrectionSettings settings;
    settings.database_path = db_;
    settings.apply_tca = settings.apply_vignetting = settings.apply_crop = false;
    const LensProfileResolution r = ResolveQuietly(MetaOf(shot, "Orvane"), settings);
    LensCalibGpuParams params = r.params;
    LensCalibrationResolver::BindImageExtent(r.input, db_, params, shot.width, shot.height);

    // How far inside the source frame the border's sources stay (negative: outside).
    double margin = 1e9;
    auto visit = [&](int x, int y) {
      const LensPoint s = LensWarpSourcePositions(&params, x, y).green;
      margin = std::min({margin, double(s.x), double(s.y), shot.width - 1.0 - s.x, shot.height - 1.0 - s.y});
    };
    for (int x = 0; x < shot.width; ++x) {
      visit(x, 0);
      visit(x, shot.height - 1);
    }
    for (int y = 0; y < shot.height; ++y) {
      visit(0, y);
      visit(shot.width - 1, y);
    }
    EXPECT_GT(margin, -1.0) << shot.lens << " scale " << params.scale;
    EXPECT_LT(margin, 1.0) << shot.lens << " scale " << params.scale;
  }
}

// The real Debian database: a Canon EOS 600D with the EF-S 18-55mm f/3.5-5.6 IS II at 18 mm.
TEST(AgainstLensfunData, CanonKitLensAt18mm) {
  const std::filesystem::path db = "/usr/share/lensfun/version_1";
  const Shot shot{"Canon EOS 600D", "Canon EF-S 18-55mm f/3.5-5.6 IS II", 18, 5.0f, 1728, 1152};
  LensInputMeta meta = MetaOf(shot, "Canon");
  meta.lens_maker = "Canon";
  LensCorrectionSettings settings;
  settings.database_path = db;
  const LensProfileResolution r = ResolveQuietly(meta, settings);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.profile_model, "Canon EF-S 18-55mm f/3.5-5.6 IS II");
  EXPECT_FLOAT_EQ(r.params.crop_factor, 1.613f);
  EXPECT_EQ(r.params.distortion_model, 3);
  EXPECT_EQ(r.params.tca_model, 2);
  EXPECT_EQ(r.params.vignetting_model, 1);
  EXPECT_EQ(r.params.apply_distortion + r.params.apply_tca + r.params.apply_vignetting, 3);

  LensCalibGpuParams params = r.params;
  LensCalibrationResolver::BindImageExtent(r.input, db, params, shot.width, shot.height);
  params.scale = 1.0f;
  const LensfunModifier lensfun(db, shot, LF_MODIFY_DISTORTION | LF_MODIFY_TCA | LF_MODIFY_VIGNETTING, "Canon");
  const Differences worst = Compare(params, lensfun, shot, true);
  EXPECT_LT(worst.geometry, 1e-3);
  EXPECT_LT(worst.gain, 1e-4);
}

}  // namespace
}  // namespace orvane
