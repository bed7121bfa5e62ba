// Profile resolution over small fixture databases: statuses, the filled record, tie-breaking,
// crop factors, projections, scales, the output line and the editor entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>

#include "lens_profile_terms.h"
#include "orvane/lens/lens_calibration_resolver.h"
#include "orvane/testing/test_files.h"
#include "support/lens_fixtures.h"
#include "support/lens_test_support.h"

namespace orvane {
namespace {

using orvane::testing::TempDir;

// The diagonal in millimetres of a 36 by 24 mm frame, held to float precision: hypot(36, 24) is
// about 43.2666. Divided by a crop factor it gives the diagonal of the smaller sensor, for example
// 43.2666 / 1.5 = 28.844 mm. The expected values below are all built from that.
constexpr double kD35 = 43.26661682128906;

// A complete shot on a camera that the fixture database knows with a crop factor of 1.5. An
// aperture of 0 stands for an unknown f-number, which is how tests take vignetting out of a
// result. The crop factor of the input is left at its default, so a test about it has to set it.
LensInputMeta Shot(const char* lens_model, float focal, float aperture = 2.8f) {
  LensInputMeta meta;
  meta.camera_maker = "Orvane";
  meta.camera_model = "Alpha One";
  meta.lens_maker = "Orvane";
  meta.lens_model = lens_model;
  meta.focal_length_mm = focal;
  meta.aperture = aperture;
  meta.focus_distance = 1000.0f;
  return meta;
}

// Both the lens maker and the model are changed, so neither can bring in a fixture lens by a
// partial match.
LensInputMeta Unknown() {
  LensInputMeta meta = Shot("Nothing Such 99mm", 99);
  meta.lens_maker = "Nobody";
  return meta;
}

// Gives each test settings that point at the shared main fixture database, and a way to resolve a
// shot while holding back what it prints. Tests that need other data keep these settings and
// replace only the database path.
class ResolverTest : public ::testing::Test {
 protected:
  LensCorrectionSettings Settings() const {
    LensCorrectionSettings settings;
    settings.database_path = db_;
    return settings;
  }

  // Resolves and returns the resolution with the line it printed.
  static LensProfileResolution Run(const LensInputMeta& meta, const LensCorrectionSettings& settings, bool dng,
                                   std::string* line = nullptr) {
    ::testing::internal::CaptureStdout();
    // Standard output is captured even when the caller does not ask for the line, which keeps the
    // test log readable. Googletest allows one stdout capture at a time, so the capture must be
    // ended before this function returns or the next Run would abort.
    LensProfileResolution r = LensCalibrationResolver::ResolveProfile(meta, settings, dng);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (line != nullptr) {
      *line = out;
    }
    return r;
  }

  // A reference member with a default initialiser, so the directory object has to outlive the
  // fixture. Googletest builds a new fixture for each test, and no test may write into this
  // directory, since others may read it.
  const std::filesystem::path& db_ = lens_test::MainDatabaseDir();
};

// Statuses 0 and 1 both mean that a lens was found and differ in whether anything is left to
// apply. From 2 upwards there is no profile: 2 for an unusable shot, 3 for a database that gives
// no data, 4 for a lens without a match.
TEST_F(ResolverTest, StatusOfEachOutcome) {
  TempDir empty_dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN has a row of its own because it fails every ordered comparison: a test such as "focal <=
  // 0" would let it through. Infinity passes a plain "greater than zero" test in the same way.
  struct Case {
    const char* name;
    LensInputMeta meta;
    bool empty_database;
    int status;
    bool prints;
  } cases[] = {
      {"found, corrections apply", Shot("Orvane Prime 20mm f/2.8", 20), false, 0, true},
      {"found, nothing calibrated", Shot("Orvane Plain 50mm f/1.8", 50), false, 1, true},
      {"empty lens model", Shot("", 20), false, 2, false},
      {"zero focal length", Shot("Orvane Prime 20mm f/2.8", 0), false, 2, false},
      {"negative focal length", Shot("Orvane Prime 20mm f/2.8", -20), false, 2, false},
      {"infinite focal length", Shot("Orvane Prime 20mm f/2.8", inf), false, 2, false},
      {"NaN focal length", Shot("Orvane Prime 20mm f/2.8", nan), false, 2, false},
      {"database directory without data", Shot("Orvane Prime 20mm f/2.8", 20), true, 3, false},
      {"no matching lens", Unknown(), false, 4, false},
  };
  for (const Case& c : cases) {
    LensCorrectionSettings settings = Settings();
    if (c.empty_database) {
      // Only the path changes here, so the same shot that gives status 0 in the first row gives 3.
      settings.database_path = empty_dir.path();
    }
    std::string line;
    const LensProfileResolution r = Run(c.meta, settings, false, &line);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(!line.empty(), c.prints) << c.name << ": " << line;
    // Without a profile the record keeps its defaults, and the shot is not echoed either: the "no
    // matching lens" row passes in a real lens name and still gets an empty one back.
    if (c.status >= 2) {
      EXPECT_EQ(r.params.version, 1) << c.name;
      EXPECT_EQ(r.params.scale, 1.0f) << c.name;
      EXPECT_EQ(r.input.lens_model, "") << c.name;
    }
  }
}

// Pins the whole record for one fully calibrated lens, so a change in any rescaling formula or
// default flag shows up here first. The image size is still unbound at this stage, which is why
// the width and the normalisation scale are expected to be 0.
TEST_F(ResolverTest, FillsTheRecordWithRescaledTermsAndPrintsOneLine) {
  std::string line;
  const LensProfileResolution r = Run(Shot("Orvane Prime 20mm f/2.8", 20), Settings(), false, &line);
  ASSERT_EQ(r.status, 0);
  const LensCalibGpuParams& p = r.params;
  EXPECT_EQ(r.profile_maker, "Orvane");
  EXPECT_EQ(r.profile_model, "Orvane Prime 20mm f/2.8");
  EXPECT_EQ(r.input.camera_model, "Alpha One");
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.image_width, 0);
  EXPECT_EQ(p.norm_scale, 0.0f);
  EXPECT_FLOAT_EQ(p.crop_factor, 1.5f);
  EXPECT_FLOAT_EQ(p.focal_mm, 20.0f);
  // The lens's real focal length, 20.5 mm, is kept apart from the nominal 20 mm of the shot. The
  // rescaling below uses 20.5; using 20 would move every term outside the tolerance.
  EXPECT_FLOAT_EQ(p.effective_focal_mm, 20.5f);
  EXPECT_EQ(p.source_projection, 1);
  EXPECT_EQ(p.target_projection, 0);

  // Half the short side of the 1.5 crop, 3:2 calibration frame, and the focal-length ratio.
  const double c = kD35 / 1.5 / std::hypot(1.5, 1.0) * 0.5;
  // The database terms count the radius in units of half the short side, here c = 28.844 / 1.8028
  // / 2 = 8.0 mm, while the record counts it in focal lengths. One focal length is therefore s =
  // 20.5 / 8.0 = 2.5625 database units.
  const double s = 20.5 / c;
  EXPECT_EQ(p.distortion_model, 1);
  // A term on the squared radius takes s twice. The model's constant part, 1 - k1 = 1.02 for k1 =
  // -0.02, is moved into the radius, which leaves its cube as divisor: 6.566 / 1.0612 * -0.02 =
  // -0.1238.
  EXPECT_NEAR(p.distortion_terms[0], s * s / std::pow(1.02, 3) * -0.02, 1e-6);
  EXPECT_EQ(p.tca_model, 2);
  // Red and blue terms alternate. The constant pair is unchanged, the pair on the radius is
  // multiplied by s and the pair on its square by s * s, so 0.0002 becomes 0.0005125 in the third
  // slot.
  const double tca[6] = {1.0003, 0.9998, 0.0002 * s, -0.0001 * s, -0.0001 * s * s, 0.0002 * s * s};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(p.tca_terms[i], tca[i], 1e-6) << "tca term " << i;
  }
  EXPECT_EQ(p.tca_terms[6], 0.0f);
  EXPECT_EQ(p.vignetting_model, 1);
  // Vignetting measures its radius against half the diagonal instead of half the short side:
  // 28.844 / 2 = 14.422 mm, so v = (20.5 / 14.422)^2 = 2.020. The three terms stand on the second,
  // fourth and sixth power of the radius and so take v, v^2 and v^3.
  const double v = std::pow(20.5 / (kD35 / 1.5 * 0.5), 2);
  EXPECT_NEAR(p.vignetting_terms[0], -0.4 * v, 1e-6);
  EXPECT_NEAR(p.vignetting_terms[1], 0.2 * v * v, 1e-6);
  EXPECT_NEAR(p.vignetting_terms[2], -0.05 * v * v * v, 1e-6);
  EXPECT_EQ(p.crop_mode, 1);
  EXPECT_FLOAT_EQ(p.crop_bounds[0], 0.1f);
  EXPECT_FLOAT_EQ(p.crop_bounds[3], 0.8f);

  EXPECT_EQ(p.apply_vignetting, 1);
  EXPECT_EQ(p.apply_distortion, 1);
  EXPECT_EQ(p.apply_tca, 1);
  EXPECT_EQ(p.apply_projection, 0);
  EXPECT_EQ(p.apply_crop, 1);
  EXPECT_EQ(p.circle_crop, 0);
  EXPECT_EQ(p.auto_scale_enabled, 1);
  EXPECT_EQ(p.manual_scale_enabled, 0);
  EXPECT_EQ(p.distortion_only, 0);
  EXPECT_EQ(p.vignetting_only, 0);
  // Correcting barrel distortion pulls every source position inward, so the automatic scale
  // zooms out a little until the frame's edge is reached.
  EXPECT_LT(p.scale, 1.0f);
  // The lower bound catches a scale that ran away, without tying the test to the exact result of
  // the search for the frame's edge.
  EXPECT_GT(p.scale, 0.9f);

  // The scale is printed through a stream with default formatting, as in the expected text, so the
  // comparison needs no hard-coded digits. The rest of the line is compared literally, including
  // the order of its fields and the newline at the end.
  std::ostringstream scale;
  scale << p.scale;
  EXPECT_EQ(line,
            "LensCalibrationResolver: lens=\"Orvane Prime 20mm f/2.8\" profile=\"Orvane / Orvane Prime 20mm f/2.8\" "
            "focal=20 crop_factor=1.5 apply_vignetting=1 apply_distortion=1 apply_tca=1 apply_projection=0 "
            "apply_crop=1 dng_geometry_wins=0 crop_mode=1 resolved_scale=" +
                scale.str() + " crop_bounds=[0.1, 0.9, 0.2, 0.8]\n");
}

// Covers the models that the 20 mm lens does not use. All its lenses share the same 8.0 mm unit c,
// because they are seen on the same 1.5 crop camera with the same 3:2 calibration frame.
TEST_F(ResolverTest, RescalesPtlensPoly5AndLinearModels) {
  const double c = kD35 / 1.5 / std::hypot(1.5, 1.0) * 0.5;
  const LensProfileResolution fisheye = Run(Shot("Orvane Fisheye 8mm f/3.5", 8, 0), Settings(), false);
  ASSERT_EQ(fisheye.status, 0);
  const double s = 8.0 / c;
  // The constant part of the ptlens model is 1 - a - b - c, with a = 0.01, b = -0.03 and c = 0.02,
  // which comes to 1.0. As s is 8.0 / 8.0 = 1.0 as well, the expected terms equal a, b and c of
  // the database: 0.01, -0.03 and 0.02.
  const double d = 1.0 - 0.01 + 0.03 - 0.02;
  EXPECT_EQ(fisheye.params.distortion_model, 3);
  // The terms are stored from the highest power down: a belongs to the cube of the radius, b to
  // the square and c to the radius itself. Each power of s therefore drops by one from line to
  // line, and so does the power of d.
  EXPECT_NEAR(fisheye.params.distortion_terms[0], std::pow(s, 3) / std::pow(d, 4) * 0.01, 1e-6);
  EXPECT_NEAR(fisheye.params.distortion_terms[1], s * s / std::pow(d, 3) * -0.03, 1e-6);
  EXPECT_NEAR(fisheye.params.distortion_terms[2], s / (d * d) * 0.02, 1e-6);
  EXPECT_EQ(fisheye.params.source_projection, 7);
  EXPECT_FLOAT_EQ(fisheye.params.lens_center_x, 0.02f);
  EXPECT_FLOAT_EQ(fisheye.params.lens_center_y, -0.01f);
  EXPECT_EQ(fisheye.params.crop_mode, 2);
  EXPECT_EQ(fisheye.params.circle_crop, 1);
  EXPECT_EQ(fisheye.params.apply_vignetting, 0);  // no aperture: vignetting is not interpolated

  const LensProfileResolution linear = Run(Shot("Orvane Linear 35mm f/2", 35), Settings(), false);
  ASSERT_EQ(linear.status, 0);
  // Here s35 = 35 / 8.0 = 4.375. The poly5 model has a constant part of exactly 1, so no divisor
  // appears: 0.01 * 19.14 = 0.1914 and -0.002 * 366.4 = -0.733. The second tolerance is wider
  // because of the fourth power.
  const double s35 = 35.0 / c;
  EXPECT_EQ(linear.params.distortion_model, 2);
  EXPECT_NEAR(linear.params.distortion_terms[0], 0.01 * s35 * s35, 1e-6);
  EXPECT_NEAR(linear.params.distortion_terms[1], -0.002 * std::pow(s35, 4), 1e-5);
  EXPECT_EQ(linear.params.tca_model, 1);
  // Linear colour fringing only scales the red and blue channels as a whole. A pure ratio does not
  // depend on the unit of the radius, so the database values pass through unscaled.
  EXPECT_FLOAT_EQ(linear.params.tca_terms[0], 1.0004f);
  EXPECT_FLOAT_EQ(linear.params.tca_terms[1], 0.9997f);
  EXPECT_EQ(linear.params.crop_mode, 0);
  EXPECT_EQ(linear.params.apply_crop, 0);
}

TEST_F(ResolverTest, CropFactorComesFromTheCameraElseTheInputElseOne) {
  // The camera's own crop factor wins over the input: the first row asks for 2.5 and gets 1.5. A
  // camera that is named but not found falls through to the input, and an input of zero or less
  // falls through to 1, as -3 does in the last row.
  struct Case {
    const char* maker;
    const char* model;
    float input_crop;
    float expected;
  } cases[] = {
      {"Orvane", "Alpha One", 2.5f, 1.5f}, {"Orvane", "Beta Two", 0.0f, 2.0f},
      {"", "Alpha One", 2.5f, 2.5f},  // no maker: no camera search
      {"Orvane", "", 0.0f, 1.0f},     // no model: no camera search, no input crop
      {"Orvane", "Unknown", -3.0f, 1.0f},
  };
  for (const Case& c : cases) {
    LensInputMeta meta = Shot("Orvane Prime 20mm f/2.8", 20);
    meta.camera_maker = c.maker;
    meta.camera_model = c.model;
    meta.crop_factor = c.input_crop;
    const LensProfileResolution r = Run(meta, Settings(), false);
    // Failing to find the camera does not fail the lens search, so all rows still resolve to an
    // applicable profile.
    EXPECT_EQ(r.status, 0) << c.maker << "/" << c.model;
    EXPECT_FLOAT_EQ(r.params.crop_factor, c.expected) << c.maker << "/" << c.model;
  }
}

TEST_F(ResolverTest, VignettingNeedsAnApertureAndTakesDistance1000WithoutOne) {
  LensInputMeta meta = Shot("Orvane Prime 20mm f/2.8", 20);
  meta.focus_distance = 0.0f;
  const LensProfileResolution far = Run(meta, Settings(), false);
  meta.focus_distance = 1000.0f;
  const LensProfileResolution explicit_far = Run(meta, Settings(), false);
  // Exact equality is meant: a missing distance must lead to the very same lookup as an explicit
  // 1000, not just to a similar result.
  EXPECT_EQ(far.params.vignetting_terms[0], explicit_far.params.vignetting_terms[0]);
  meta.focus_distance = 10.0f;
  const LensProfileResolution near = Run(meta, Settings(), false);
  // Shows that the distance matters for this lens. Without this check the equality above would
  // also hold if the distance were ignored altogether.
  EXPECT_NE(near.params.vignetting_terms[0], far.params.vignetting_terms[0]);

  // Without an f-number the correction is dropped as a whole: flag, model code and terms all go
  // back to zero, so no half-filled record is left behind.
  meta.aperture = 0.0f;
  const LensProfileResolution none = Run(meta, Settings(), false);
  EXPECT_EQ(none.params.apply_vignetting, 0);
  EXPECT_EQ(none.params.vignetting_model, 0);
  EXPECT_EQ(none.params.vignetting_terms[0], 0.0f);
}

// The third argument of Run says that the raw file already carries its own geometry correction. It
// takes precedence over distortion, colour fringing, projection and crop from the profile, while
// vignetting is not geometry and stays.
TEST_F(ResolverTest, RawGeometryLeavesOnlyVignetting) {
  std::string line;
  const LensProfileResolution r = Run(Shot("Orvane Prime 20mm f/2.8", 20), Settings(), true, &line);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.params.apply_vignetting, 1);
  EXPECT_EQ(r.params.apply_distortion + r.params.apply_tca + r.params.apply_projection + r.params.apply_crop, 0);
  EXPECT_EQ(r.params.vignetting_only, 1);
  EXPECT_NE(line.find(" dng_geometry_wins=1 "), std::string::npos) << line;

  // Leaving out the aperture removes vignetting too. Nothing then remains to apply, so the status
  // is 1 although the lens was found.
  const LensProfileResolution without_vignetting = Run(Shot("Orvane Prime 20mm f/2.8", 20, 0), Settings(), true);
  EXPECT_EQ(without_vignetting.status, 1);

  LensCorrectionSettings only_distortion = Settings();
  // The reverse of the case above: with the other corrections off in the settings, distortion
  // alone remains. The two "only" flags exclude each other.
  only_distortion.apply_vignetting = only_distortion.apply_tca = only_distortion.apply_crop = false;
  const LensProfileResolution distortion = Run(Shot("Orvane Prime 20mm f/2.8", 20), only_distortion, false);
  EXPECT_EQ(distortion.params.distortion_only, 1);
  EXPECT_EQ(distortion.params.vignetting_only, 0);
}

TEST_F(ResolverTest, ProjectionChangeOnlyToAnotherKnownProjection) {
  // Names match whatever their letter case and whether a hyphen or a space separates the words.
  // Asking for the lens's own projection still records its code, 1, but applies nothing, while a
  // disabled change leaves the code at 0 even for a valid name.
  struct Case {
    const char* lens;
    float focal;
    bool enabled;
    const char* target;
    int target_code;
    int applies;
  } cases[] = {
      {"Orvane Prime 20mm f/2.8", 20, true, "Fisheye-Equisolid", 7, 1},
      {"Orvane Prime 20mm f/2.8", 20, true, "fisheye equisolid", 7, 1},
      {"Orvane Prime 20mm f/2.8", 20, true, "EQUISOLID", 7, 1},
      {"Orvane Prime 20mm f/2.8", 20, true, "unknown", 0, 0},
      {"Orvane Prime 20mm f/2.8", 20, true, "rectilinear", 1, 0},  // the lens's own type
      {"Orvane Prime 20mm f/2.8", 20, false, "equisolid", 0, 0},
      {"Orvane Fisheye 8mm f/3.5", 8, true, "Rectilinear", 1, 1},
  };
  for (const Case& c : cases) {
    LensCorrectionSettings settings = Settings();
    settings.apply_projection = c.enabled;
    settings.target_projection = c.target;
    const LensProfileResolution r = Run(Shot(c.lens, c.focal), settings, false);
    EXPECT_EQ(r.params.target_projection, c.target_code) << c.lens << " -> " << c.target;
    EXPECT_EQ(r.params.apply_projection, c.applies) << c.lens << " -> " << c.target;
  }
}

TEST_F(ResolverTest, ManualScaleWinsWhenUsableElseAutomaticElseOne) {
  struct Case {
    bool manual;
    float scale;
    bool automatic;
    float expected;  // 0: the automatic scale
  } cases[] = {
      {true, 1.25f, true, 1.25f}, {true, 0.0f, false, 1.0f}, {false, 2.0f, false, 1.0f},
      {true, 0.0f, true, 0.0f},   {true, -1.0f, true, 0.0f},
  };
  // The automatic scale is taken from a run with default settings, so the rows need no number for
  // it. It lies below 1 for this lens, which keeps it distinct from the fallback of 1.0.
  const float automatic = Run(Shot("Orvane Prime 20mm f/2.8", 20), Settings(), false).params.scale;
  for (const Case& c : cases) {
    LensCorrectionSettings settings = Settings();
    settings.manual_scale = c.manual;
    settings.scale = c.scale;
    settings.auto_scale = c.automatic;
    const LensProfileResolution r = Run(Shot("Orvane Prime 20mm f/2.8", 20), settings, false);
    EXPECT_FLOAT_EQ(r.params.scale, c.expected == 0.0f ? automatic : c.expected) << c.manual << " " << c.scale;
    EXPECT_EQ(r.params.manual_scale_enabled, c.manual ? 1 : 0);
    // The two flags mirror the settings, not the scale that was used. With manual on, a scale of 0
    // and automatic on, the record holds the automatic scale, yet reports manual as enabled and
    // automatic as disabled.
    EXPECT_EQ(r.params.auto_scale_enabled, (c.automatic && !c.manual) ? 1 : 0);
    // The requested value is recorded as given, even one that is not used, such as -1.
    EXPECT_FLOAT_EQ(r.params.manual_scale, c.scale);
  }
}

// Each later rule counts only when the earlier ones tie. At 35 mm neither the 10-20mm nor the
// 50-60mm range fits, so both lose equally on focal length and f/8 decides; at 15 mm the focal
// range settles it before the aperture is considered.
TEST(ResolverTieBreak, ScoreThenFocalRangeThenApertureRangeThenListOrder) {
  TempDir twin_dir;
  lens_test::WriteDatabase(twin_dir, "twin.xml", lens_test::kTwinDatabase);
  TempDir solo_dir;
  lens_test::WriteDatabase(solo_dir, "solo.xml", lens_test::kSoloDatabase);
  struct Case {
    // A pointer, since the directories belong to the two locals above and must exist until the
    // loop ends.
    const TempDir* dir;
    const char* query;
    float focal;
    float aperture;
    const char* winner;
  } cases[] = {
      {&twin_dir, "Orvane Twin", 15, 8, "Orvane Twin 10-20mm"},
      {&twin_dir, "Orvane Twin", 20.2f, 8, "Orvane Twin 10-20mm"},  // focal within 0.2 mm
      {&twin_dir, "Orvane Twin", 35, 4, "Orvane Twin 30-40mm"},     // full tie: the earlier entry
      {&twin_dir, "Orvane Twin", 35, 8, "Orvane Twin 50-60mm"},     // the aperture range decides
      {&twin_dir, "Orvane Twin", 35, 4.1f, "Orvane Twin 30-40mm"},  // f-number within 0.1
      {&twin_dir, "Orvane Twin", 35, 0, "Orvane Twin 30-40mm"},     // no f-number: both score 0
      {&solo_dir, "Orvane Solo", 15, 4, "Orvane Solo Wide"},        // score first, before the range
      {&solo_dir, "Orvane Solo", 100, 4, "Orvane Solo Wide"},       // no range (0) beats a mismatch
      {&solo_dir, "Orvane Solo", 75, 4, "Orvane Solo Tele"},        // a match beats no range
  };
  for (const Case& c : cases) {
    // No makers and no camera are set, so the score rests on the model text alone and the ranges
    // can break the ties.
    LensInputMeta meta;
    meta.lens_model = c.query;
    meta.focal_length_mm = c.focal;
    meta.aperture = c.aperture;
    LensCorrectionSettings settings;
    settings.database_path = c.dir->path();
    ::testing::internal::CaptureStdout();
    const LensProfileResolution r = LensCalibrationResolver::ResolveProfile(meta, settings, false);
    ::testing::internal::GetCapturedStdout();
    // These entries offer nothing to apply, but the winner's name is filled in at status 1 too,
    // which is what the next check relies on.
    EXPECT_EQ(r.status, 1) << c.query;
    EXPECT_EQ(r.profile_model, c.winner) << c.query << " at " << c.focal << " mm f/" << c.aperture;
  }
}

TEST(ResolverEntry, SwitchedOffReturnsNothingEvenForAnEmptyImageAndOnThrows) {
  DevelopPayload payload;
  RawRuntimeColorContext color;
  // The switch is checked before the size. With the order turned round, an editor with the
  // correction off would get an exception for an image that is not there yet.
  EXPECT_FALSE(LensCalibrationResolver::Resolve(payload, color, Extent2D{0, 0}, false).has_value());
  payload.lens_correction_enabled = true;
  for (const Extent2D extent : {Extent2D{0, 0}, Extent2D{100, 0}, Extent2D{0, 100}}) {
    // A try block instead of EXPECT_THROW, because the message is compared as well. One zero side
    // is enough for an extent to count as empty, hence the 100 by 0 and 0 by 100 rows.
    try {
      LensCalibrationResolver::Resolve(payload, color, extent, false);
      ADD_FAILURE() << "no exception for " << extent.width << "x" << extent.height;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "LensCalibrationResolver: cannot resolve an empty Develop image");
    }
  }
  EXPECT_TRUE(Extent2D{}.Empty());
  EXPECT_FALSE((Extent2D{1, 1}).Empty());
}

TEST_F(ResolverTest, EntryAppliesOverridesAndBindsTheImageSize) {
  DevelopPayload payload;
  payload.lens_correction_enabled = true;
  payload.lens_database_path = db_.string();
  // The override names the calibrated lens while the image's own data names one with nothing to
  // apply. That a record comes back at all therefore proves the override was used.
  payload.lens_model_override = "Orvane Prime 20mm f/2.8";
  RawRuntimeColorContext color;
  color.camera_maker = "Orvane";
  color.camera_model = "Alpha One";
  color.lens_maker = "Orvane";
  color.lens_model = "Orvane Plain 50mm f/1.8";
  color.focal_length_mm = 20.0f;
  color.aperture = 2.8f;
  ::testing::internal::CaptureStdout();
  const auto params = LensCalibrationResolver::Resolve(payload, color, Extent2D{6000, 4000}, false);
  const std::string line = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(params.has_value());
  EXPECT_NE(line.find("lens=\"Orvane Prime 20mm f/2.8\""), std::string::npos) << line;
  EXPECT_EQ(params->image_width, 6000);
  EXPECT_EQ(params->crop_reference_height, 4000);
  // Millimetres per pixel divided by the effective focal length: 28.844 / 7211.1 = 0.004, and
  // 0.004 / 20.5 = 0.000195. Multiplying a pixel distance by this gives the radius in focal
  // lengths that the rescaled terms expect.
  const double norm = kD35 / 1.5 / std::hypot(6000.0, 4000.0) / 20.5;
  EXPECT_FLOAT_EQ(params->norm_scale, static_cast<float>(norm));
  // Pixel positions run from 0 to 5999, so the middle lies at 2999.5 and not at 3000. In
  // normalised units that is about 0.585.
  EXPECT_FLOAT_EQ(params->center_x, static_cast<float>(5999 * 0.5 * norm));

  // Nothing to apply: no record.
  payload.lens_model_override.clear();
  ::testing::internal::CaptureStdout();
  // With the override gone, the lens of the image itself is resolved. It ends at status 1, which
  // this entry turns into an empty result.
  EXPECT_FALSE(LensCalibrationResolver::Resolve(payload, color, Extent2D{6000, 4000}, false).has_value());
  ::testing::internal::GetCapturedStdout();
  // Correction switched off ignores everything else.
  payload.lens_model_override = "Orvane Prime 20mm f/2.8";
  payload.lens_correction_enabled = false;
  EXPECT_FALSE(LensCalibrationResolver::Resolve(payload, color, Extent2D{6000, 4000}, false).has_value());
}

// Works on a record filled by hand, without resolving a lens first, so the expected values depend
// on nothing but the size, crop factor, focal length and lens centre in each row.
TEST(BindImageExtent, NormalisesByTheFrameDiagonalAndTheEffectiveFocalLength) {
  struct Case {
    int width;
    int height;
    float crop;
    float focal;
    float lens_cx;
    float lens_cy;
    // The last pixel index on each axis, but at least 1. The diagonal is taken over w1 + 1 and h1
    // + 1, which is the plain size for the first two rows and 2 by 2 for the single pixel.
    double w1;
    double h1;
  } cases[] = {
      {6000, 4000, 1.5f, 35.0f, 0.0f, 0.0f, 5999, 3999},
      {4000, 6000, 1.5f, 35.0f, 0.1f, -0.05f, 3999, 5999},
      {1, 1, 0.0f, 0.0f, 0.0f, 0.0f, 1, 1},  // width 1: the diagonal uses 2 pixels; crop and focal fall back to 1
  };
  for (const Case& c : cases) {
    LensCalibGpuParams p = DefaultLensCalibGpuParams();
    p.crop_factor = c.crop;
    p.effective_focal_mm = c.focal;
    p.lens_center_x = c.lens_cx;
    p.lens_center_y = c.lens_cy;
    // The record is changed in place. An empty shot and an empty database path are enough, because
    // the automatic scale is off.
    LensCalibrationResolver::BindImageExtent(LensInputMeta{}, {}, p, c.width, c.height);
    const double crop = c.crop > 0 ? c.crop : 1.0;
    const double focal = c.focal > 0 ? c.focal : 1.0;
    const double norm = kD35 / crop / std::hypot(c.w1 + 1, c.h1 + 1) / focal;
    // The lens centre is an offset in units of half the short side on both axes. For the 4000 by
    // 6000 row that is 1999.5 pixels, so 0.1 moves the centre to 199.95 + 1999.5 = 2199.45 across,
    // and -0.05 moves it to 2899.525 down.
    const double half = std::min(c.w1, c.h1) * 0.5;
    EXPECT_EQ(p.image_width, c.width);
    EXPECT_EQ(p.crop_reference_width, c.width);
    EXPECT_EQ(p.image_height, c.height);
    EXPECT_EQ(p.crop_reference_height, c.height);
    EXPECT_FLOAT_EQ(p.norm_scale, static_cast<float>(norm));
    EXPECT_FLOAT_EQ(p.inv_norm_scale, static_cast<float>(1.0 / norm));
    EXPECT_FLOAT_EQ(p.center_x, static_cast<float>((c.lens_cx * half + c.w1 * 0.5) * norm));
    EXPECT_FLOAT_EQ(p.center_y, static_cast<float>((c.lens_cy * half + c.h1 * 0.5) * norm));
    EXPECT_EQ(p.scale, 1.0f);  // automatic scale off: kept
  }
  // The documented example: about 0.000114 per pixel.
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  p.crop_factor = 1.5f;
  p.effective_focal_mm = 35.0f;
  LensCalibrationResolver::BindImageExtent(LensInputMeta{}, {}, p, 6000, 4000);
  // The exact value is 0.004 / 35 = 0.00011429, which is 0.0000003 from the rounded figure and
  // within the tolerance.
  EXPECT_NEAR(p.norm_scale, 0.000114, 0.0000005);
}

// The codes are those of lensfun's own lens type enumeration and must stay in step with it. The
// "fisheye" prefix is optional for the special fisheye types, while the word alone is a type of
// its own with code 2.
TEST(ProjectionNames, MapToLensfunTypeCodes) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"rectilinear", 1},
      {"Fisheye", 2},
      {"panoramic", 3},
      {"Equirectangular", 4},
      {"fisheye_orthographic", 5},
      {"orthographic", 5},
      {"Fisheye-Stereographic", 6},
      {"stereographic", 6},
      {"fisheye equisolid", 7},
      {"EQUISOLID", 7},
      {"fisheye_thoby", 8},
      {"Thoby", 8},
      {"unknown", 0},
      {"", 0},
      {"fish eye", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lens_detail::ParseProjectionName(c.text), c.code) << c.text;
  }
  // 8 is the highest known type. Codes on either side of the range turn into 0, the code for
  // unknown.
  EXPECT_EQ(lens_detail::ToLensfunLensType(8), 8);
  EXPECT_EQ(lens_detail::ToLensfunLensType(9), 0);
  EXPECT_EQ(lens_detail::ToLensfunLensType(-1), 0);
}

// Numbers a database may hold that no calibration can use.
TEST_F(ResolverTest, NonFiniteCalibrationCountsAsNotCalibrated) {
  TempDir dir;
  // Distortion, colour fringing and crop each hold one unusable number, the latter two beside
  // finite ones, and only vignetting is sound. One bad number has to drop its own correction as a
  // whole and leave the others alone.
  lens_test::WriteDatabase(dir, "odd.xml", R"(
<mount><name>Orvane Mount</name></mount>
<lens>
  <maker>Orvane</maker><model>Orvane Odd 20mm f/2.8</model><mount>Orvane Mount</mount>
  <cropfactor>1.5</cropfactor><aspect-ratio>3:2</aspect-ratio>
  <calibration>
    <distortion model="poly3" focal="20" k1="nan"/>
    <tca model="poly3" focal="20" vr="inf" vb="0.9998"/>
    <vignetting model="pa" focal="20" aperture="2.8" distance="1000" k1="-0.4" k2="0.2" k3="-0.05"/>
    <crop focal="20" mode="crop_rectangle" left="0.1" right="inf" top="0.2" bottom="0.8"/>
  </calibration>
</lens>
)");
  LensCorrectionSettings settings = Settings();
  settings.database_path = dir.path();
  LensInputMeta meta = Shot("Orvane Odd 20mm f/2.8", 20);
  // This database has no camera entry, so the camera search is left out.
  meta.camera_model.clear();
  const LensProfileResolution r = Run(meta, settings, false);
  ASSERT_EQ(r.status, 0);  // vignetting is finite and still applies
  const LensCalibGpuParams& p = r.params;
  EXPECT_TRUE(p.apply_vignetting);
  EXPECT_FALSE(p.apply_distortion);
  EXPECT_EQ(p.distortion_model, 0);
  EXPECT_FALSE(p.apply_tca);
  EXPECT_EQ(p.tca_model, 0);
  EXPECT_FALSE(p.apply_crop);
  EXPECT_EQ(p.crop_mode, 0);
  // The terms are checked along with the flags. A NaN that had been copied would fail here, since
  // it equals nothing, not even itself.
  for (float term : p.distortion_terms) EXPECT_EQ(term, 0.0f);
  for (float term : p.tca_terms) EXPECT_EQ(term, 0.0f);
  for (float bound : p.crop_bounds) EXPECT_EQ(bound, 0.0f);
  // The entry gives no real focal length, so the nominal 20 mm takes its place.
  EXPECT_FLOAT_EQ(p.effective_focal_mm, 20.0f);
  EXPECT_TRUE(std::isfinite(p.scale));
}

// Values that are finite, or positive, yet outside what a correction can use: each would blank
// the frame (NaN centre, infinite normalisation) or shrink the crop to one pixel. Beside each, the
// same profile with a usable value still applies, so the refusal is the value's doing.
TEST_F(ResolverTest, OutOfRangeCentreFocalAndCropCountAsNotCalibrated) {
  // Each variant holds a single correction, so whether it is accepted decides the status. The
  // circular crop from -0.1 to 1.1 marks the other side of the rule: bounds slightly outside the
  // frame are legitimate, those at 1e30 are not.
  struct Case {
    const char* name;
    const char* bad;   // the lens's extra elements with the faulty value
    const char* good;  // the same with a usable one
  };
  const Case cases[] = {
      {"centre not a number",
       R"(<center x="nan" y="0"/>)"
       R"(<calibration><distortion model="poly3" focal="20" k1="0.01"/></calibration>)",
       R"(<center x="0.05" y="0"/>)"
       R"(<calibration><distortion model="poly3" focal="20" k1="0.01"/></calibration>)"},
      {"centre outside the frame",
       R"(<center x="0" y="1e30"/>)"
       R"(<calibration><vignetting model="pa" focal="20" aperture="2.8" )"
       R"(distance="1000" k1="-0.4" k2="0.2" k3="-0.05"/></calibration>)",
       R"(<center x="0" y="-0.9"/>)"
       R"(<calibration><vignetting model="pa" focal="20" aperture="2.8" )"
       R"(distance="1000" k1="-0.4" k2="0.2" k3="-0.05"/></calibration>)"},
      {"tiny real focal length",
       R"(<calibration><real-focal-length focal="20" real-focal="1e-44"/>)"
       R"(<distortion model="poly3" focal="20" k1="0.01"/></calibration>)",
       R"(<calibration><real-focal-length focal="20" real-focal="21"/>)"
       R"(<distortion model="poly3" focal="20" k1="0.01"/></calibration>)"},
      {"crop bounds far outside",
       R"(<calibration><crop focal="20" mode="crop_rectangle" )"
       R"(left="-1e30" right="1e30" top="-1e30" bottom="1e30"/></calibration>)",
       R"(<calibration><crop focal="20" mode="crop_rectangle" )"
       R"(left="0.1" right="0.9" top="0.2" bottom="0.8"/></calibration>)"},
      {"crop bounds reversed",
       R"(<calibration><crop focal="20" mode="crop_rectangle" )"
       R"(left="0.9" right="0.1" top="0.2" bottom="0.8"/></calibration>)",
       R"(<calibration><crop focal="20" mode="crop_circle" )"
       R"(left="-0.1" right="1.1" top="0.0" bottom="1.0"/></calibration>)"},
  };
  // Wraps the varied elements in an otherwise fixed lens entry, so the faulty and the usable
  // database differ in nothing else.
  const auto database = [](const char* extra) {
    return std::string(
               "<mount><name>Orvane Mount</name></mount><lens><maker>Orvane</maker>"
               "<model>Orvane Odd 20mm f/2.8</model><mount>Orvane Mount</mount>"
               "<cropfactor>1.5</cropfactor><aspect-ratio>3:2</aspect-ratio>") +
           extra + "</lens>";
  };
  LensInputMeta meta = Shot("Orvane Odd 20mm f/2.8", 20);
  meta.camera_model.clear();
  meta.crop_factor = 1.5f;
  // The same shot in the form that the editor entry takes, so both ways into the resolver are
  // tested on the same data. The crop factor is given here because no camera is named.
  RawRuntimeColorContext color;
  color.lens_maker = meta.lens_maker;
  color.lens_model = meta.lens_model;
  color.focal_length_mm = 20.0f;
  color.aperture = 2.8f;
  color.crop_factor = 1.5f;
  for (const Case& c : cases) {
    for (const bool usable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (usable ? " (usable)" : ""));
      TempDir dir;
      lens_test::WriteDatabase(dir, "odd.xml", database(usable ? c.good : c.bad));
      LensCorrectionSettings settings = Settings();
      settings.database_path = dir.path();
      // Keeps projection from counting as a correction, which could otherwise lift a refused
      // profile to status 0.
      settings.apply_projection = false;
      const LensProfileResolution r = Run(meta, settings, false);
      EXPECT_EQ(r.status, usable ? 0 : 1);

      DevelopPayload payload;
      payload.lens_correction_enabled = true;
      payload.lens_database_path = dir.path().string();
      ::testing::internal::CaptureStdout();
      const auto params = LensCalibrationResolver::Resolve(payload, color, Extent2D{600, 400}, false);
      ::testing::internal::GetCapturedStdout();
      // The entry must agree with the status above: no record at all for the faulty value. An
      // assertion, so the checks on the record run only after this has held.
      ASSERT_EQ(params.has_value(), usable);
      if (params) {
        // For the usable variants the scale is near 28.844 / 721.1 / 20 = 0.002, and the centre is
        // that times a few hundred pixels.
        EXPECT_TRUE(std::isfinite(params->norm_scale) && params->norm_scale > 0.0f);
        EXPECT_TRUE(std::isfinite(params->center_x) && std::isfinite(params->center_y));
      }
    }
  }
}

// Thousands of entries matching one name: the sorted search, whose time grows with the square
// of the matches, is left out; the entry whose focal range holds the shot still wins.
TEST_F(ResolverTest, ManyMatchingLensesAreComparedInOnePass) {
  constexpr int kLenses = 4096;
  constexpr int kTarget = 3000;
  // Names of one shape, so that lensfun scores them alike (entries of one name would be merged),
  // and without a focal length, so that the focal ranges alone tell the entries apart.
  const auto letters = [](int i) {
    // Writes i in base 26 with the lowest digit first: 3000 gives 10, 11 and 4, so "kle". Three
    // letters allow 17576 different names, enough for 4096 entries without a duplicate.
    std::string text;
    for (int k = 0; k < 3; ++k, i /= 26) {
      text += static_cast<char>('a' + i % 26);
    }
    return text;
  };
  std::string body = "<mount><name>Orvane Mount</name></mount>";
  for (int i = 0; i < kLenses; ++i) {
    const bool target = i == kTarget;
    body += "<lens><maker>Orvane</maker><model>Orvane Many " + letters(i) + "</model><mount>Orvane Mount</mount>";
    // The shot is at 20 mm, so the target's range is the one that matches, and each other entry
    // scores as a mismatch. The target sits far from either end of the list, so picking the first
    // or the last entry would not pass.
    body += target ? "<focal min=\"18\" max=\"22\"/>" : "<focal min=\"50\" max=\"60\"/>";
    body += "<cropfactor>1.5</cropfactor><calibration>";
    body += target ? R"(<crop focal="20" mode="crop_rectangle" left="0.1" right="0.9" top="0.2" bottom="0.8"/>)"
                   : R"(<vignetting model="pa" focal="55" aperture="2.8" distance="1000" k1="-0.1" k2="0" k3="0"/>)";
    body += "</calibration></lens>\n";
  }
  TempDir dir;
  lens_test::WriteDatabase(dir, "many.xml", body);
  LensCorrectionSettings settings = Settings();
  settings.database_path = dir.path();
  LensInputMeta meta = Shot("Orvane Many", 20);
  meta.camera_model.clear();
  // The limit is generous for one pass over 4096 entries, but small against work that grows with
  // their square, about 16.8 million pairs.
  const auto started = std::chrono::steady_clock::now();
  const LensProfileResolution r = Run(meta, settings, false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.params.apply_crop, 1);  // only the target entry has a crop
  EXPECT_FLOAT_EQ(r.params.crop_bounds[0], 0.1f);
}

// A record bound to a size whose normalisation is not finite applies nothing.
TEST_F(ResolverTest, BindingANonFiniteNormalisationAppliesNothing) {
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  // The flags are switched on by hand, so their being zero afterwards can only come from the
  // binding.
  p.apply_distortion = p.apply_vignetting = p.apply_crop = 1;
  p.crop_factor = 1.0f;
  p.effective_focal_mm = 1e-38f;  // finite and positive, yet the normalisation overflows a float
  // At 600 by 400 the scale is 0.06 / 1e-38, about 6e36. The centre is 299.5 times that, about
  // 1.8e39, which is beyond the float limit of 3.4e38.
  LensCalibrationResolver::BindImageExtent(Unknown(), lens_test::MainDatabaseDir(), p, 600, 400);
  EXPECT_EQ(p.apply_distortion + p.apply_vignetting + p.apply_crop, 0);
}

// Entries beside the data that are not plain files, or far too large, are skipped without
// waiting on them.
TEST_F(ResolverTest, FifoAndHugeFilesBesideTheDatabaseAreSkipped) {
  TempDir dir;
  lens_test::WriteDatabase(dir, "main.xml", lens_test::kMainDatabase);
  // All three extra entries carry the .xml ending, so the name alone does not rule them out.
  // Opening a FIFO for reading normally blocks until something opens it for writing, so a loader
  // that tried would hang here.
  orvane::testing::make_fifo(dir.path() / "zz.xml");
  // One byte more than 32 MiB. The file is sparse, so it has that length without taking the space
  // on disk.
  orvane::testing::write_sparse_file(dir.path() / "huge.xml", (std::uint64_t{32} << 20) + 1);
  std::filesystem::create_directory(dir.path() / "folder.xml");
  LensCorrectionSettings settings = Settings();
  settings.database_path = dir.path();
  const auto start = std::chrono::steady_clock::now();
  const LensProfileResolution r = Run(Shot("Orvane Prime 20mm f/2.8", 20), settings, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 0);
  // The good file beside them must still be loaded in full, not given up along with the entries
  // that were skipped.
  EXPECT_EQ(r.profile_model, "Orvane Prime 20mm f/2.8");
}

TEST(RangeMatchScore, ZeroWithoutRangeOneInsideMinusOneOutside) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float value, low, high, tolerance;
    int score;
  } cases[] = {
      {20, 10, 20, 0.2f, 1},    {20.2f, 10, 20, 0.2f, 1}, {20.3f, 10, 20, 0.2f, -1},
      {9.7f, 10, 20, 0.2f, -1}, {15, 0, 20, 0.2f, 0},     {15, 10, 0, 0.2f, 0},
      {0, 10, 20, 0.2f, 0},     {nan, 10, 20, 0.2f, 0},   {15, nan, 20, 0.2f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lens_detail::RangeMatchScore(c.value, c.low, c.high, c.tolerance), c.score)
        << c.value << " in [" << c.low << ", " << c.high << "]";
  }
}

}  // namespace
}  // namespace orvane
