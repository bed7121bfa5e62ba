// The host lens math per megapixel against lensfun's own modifier on the same image, in the
// same run: the geometric source positions of distortion with TCA (three per pixel, as
// lensfun's combined subpixel call gives them), and the vignetting correction of RGBA floats.
// The ratio benchmark interleaves both and reports ours / lensfun (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <lensfun/lensfun.h>

#include "orvane/lens/lens_calibration_resolver.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// About one megapixel, 3:2.
constexpr int kWidth = 1224;
constexpr int kHeight = 816;
constexpr double kMegapixels = kWidth * kHeight / 1e6;
constexpr const char* kDatabase = "/usr/share/lensfun/version_1";
constexpr const char* kCamera = "Canon EOS 600D";
constexpr const char* kLens = "Canon EF-S 18-55mm f/3.5-5.6 IS II";
constexpr float kFocal = 18.0f;
constexpr float kAperture = 5.0f;

struct Fixture {
  LensCalibGpuParams params{};
  std::unique_ptr<lfDatabase, void (*)(lfDatabase*)> db{lf_db_new(), lf_db_destroy};
  lfModifier* geometry = nullptr;
  lfModifier* vignetting = nullptr;

  Fixture() {
    LensInputMeta meta;
    meta.camera_maker = "Canon";
    meta.camera_model = kCamera;
    meta.lens_maker = "Canon";
    meta.lens_model = kLens;
    meta.focal_length_mm = kFocal;
    meta.aperture = kAperture;
    LensCorrectionSettings settings;
    settings.database_path = kDatabase;
    std::cout.setstate(std::ios::failbit);  // the resolver's line would interleave with the table
    const LensProfileResolution resolution = LensCalibrationResolver::ResolveProfile(meta, settings, false);
    std::cout.clear();
    params = resolution.params;
    LensCalibrationResolver::BindImageExtent(resolution.input, kDatabase, params, kWidth, kHeight);

    lf_db_load_directory(db.get(), kDatabase);
    const lfCamera** cameras = lf_db_find_cameras(db.get(), "Canon", kCamera);
    const lfLens** lenses = lf_db_find_lenses_hd(db.get(), cameras[0], nullptr, kLens, 3);
    const lfLens* lens = nullptr;
    for (const lfLens** l = lenses; *l != nullptr; ++l) {
      if (std::string((*l)->Model) == kLens) {
        lens = *l;
      }
    }
    const float crop = cameras[0]->CropFactor;
    lf_free(lenses);
    lf_free(cameras);
    geometry = lf_modifier_new(lens, crop, kWidth, kHeight);
    lf_modifier_initialize(geometry, lens, LF_PF_F32, kFocal, kAperture, 1000.0f, 1.0f, lens->Type,
                           LF_MODIFY_DISTORTION | LF_MODIFY_TCA, false);
    vignetting = lf_modifier_new(lens, crop, kWidth, kHeight);
    lf_modifier_initialize(vignetting, lens, LF_PF_F32, kFocal, kAperture, 1000.0f, 1.0f, lens->Type,
                           LF_MODIFY_VIGNETTING, false);
  }
  ~Fixture() {
    lf_modifier_destroy(geometry);
    lf_modifier_destroy(vignetting);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Six floats per pixel (red, green, blue positions), as lensfun writes them.
std::vector<float> g_positions(static_cast<std::size_t>(kWidth) * kHeight * 6);
std::vector<LensPixel> g_image(static_cast<std::size_t>(kWidth) * kHeight, LensMakePixel(0.5f, 0.5f, 0.5f, 1.0f));

void OursGeometry() {
  const LensCalibGpuParams& p = Shared().params;
  float* out = g_positions.data();
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x, out += 6) {
      const LensWarpSource s = LensWarpSourcePositions(&p, x, y);
      out[0] = s.red.x;
      out[1] = s.red.y;
      out[2] = s.green.x;
      out[3] = s.green.y;
      out[4] = s.blue.x;
      out[5] = s.blue.y;
    }
  }
  benchmark::DoNotOptimize(g_positions.data());
}

void LensfunGeometry() {
  for (int y = 0; y < kHeight; ++y) {
    lf_modifier_apply_subpixel_geometry_distortion(Shared().geometry, 0.0f, float(y), kWidth, 1,
                                                   g_positions.data() + static_cast<std::size_t>(y) * kWidth * 6);
  }
  benchmark::DoNotOptimize(g_positions.data());
}

void OursVignetting() {
  const LensCalibGpuParams& p = Shared().params;
  char* bytes = reinterpret_cast<char*>(g_image.data());
  const size_t step = kWidth * sizeof(LensPixel);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      LensVignettingPixel(bytes, step, x, y, &p);
    }
  }
  benchmark::DoNotOptimize(g_image.data());
}

void LensfunVignetting() {
  lf_modifier_apply_color_modification(Shared().vignetting, g_image.data(), 0.0f, 0.0f, kWidth, kHeight,
                                       LF_CR_4(RED, GREEN, BLUE, UNKNOWN), kWidth * sizeof(LensPixel));
  benchmark::DoNotOptimize(g_image.data());
}

void SetPerMegapixel(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  state.counters["time_per_MP"] = benchmark::Counter(state.iterations() * kMegapixels,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                   benchmark::Counter::kIs1000);
}

template <void (*Body)()>
void Measure(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    Body();
  }
  SetPerMegapixel(state);
}

double SecondsOf(void (*body)()) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of interleaved rounds, so both sides see the same machine load.
double BestRatio(void (*ours)(), void (*theirs)(), int rounds) {
  double best_ours = 1e9;
  double best_theirs = 1e9;
  for (int round = 0; round < rounds; ++round) {
    best_ours = std::min(best_ours, SecondsOf(ours));
    best_theirs = std::min(best_theirs, SecondsOf(theirs));
  }
  return best_ours / best_theirs;
}

void Ratio(benchmark::State& state) {
  Shared();
  double geometry = 0.0;
  double vignetting = 0.0;
  for (auto _ : state) {
    geometry = BestRatio(OursGeometry, LensfunGeometry, 5);
    vignetting = BestRatio(OursVignetting, LensfunVignetting, 5);
  }
  state.counters["geometry_ours_over_lensfun"] = geometry;
  state.counters["vignetting_ours_over_lensfun"] = vignetting;
}

BENCHMARK(Measure<OursGeometry>)->Name("geometry_1MP/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Measure<LensfunGeometry>)->Name("geometry_1MP/lensfun")->Unit(benchmark::kMillisecond);
BENCHMARK(Measure<OursVignetting>)->Name("vignetting_1MP/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Measure<LensfunVignetting>)->Name("vignetting_1MP/lensfun")->Unit(benchmark::kMillisecond);
BENCHMARK(Ratio)->Name("ratio_1MP")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
