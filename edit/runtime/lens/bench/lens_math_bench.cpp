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

#include "lens_bench_fixture.h"

namespace {

using namespace orvane;

// About one megapixel, 3:2.
constexpr int kWidth = 1224;
constexpr int kHeight = 816;
// 1224 * 816 is 998,784 pixels, so this is 0.998784 and not exactly 1.
constexpr double kMegapixels = kWidth * kHeight / 1e6;
// Built on the first call and reused afterwards. That call loads the lens database, so it has to
// happen outside timed code.
lens_bench::LensBenchFixture& Shared() {
  static lens_bench::LensBenchFixture fixture(kWidth, kHeight);
  return fixture;
}

// Six floats per pixel (red, green, blue positions), as lensfun writes them.
std::vector<float> g_positions(static_cast<std::size_t>(kWidth) * kHeight * 6);
// lensfun's vignetting corrects this image in place and nothing refills it, so each of its passes
// starts from the values left by the one before.
std::vector<LensPixel> g_image(static_cast<std::size_t>(kWidth) * kHeight, LensMakePixel(0.5f, 0.5f, 0.5f, 1.0f));

void OursGeometry() {
  // Fetched once, which keeps the static's initialisation check out of the pixel loop.
  const LensCalibGpuParams& p = Shared().params();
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
  // Makes the buffer count as used, so the compiler cannot drop the stores as dead.
  benchmark::DoNotOptimize(g_positions.data());
}

void LensfunGeometry() {
  for (int y = 0; y < kHeight; ++y) {
    // One row per call: row y starts at float y * 1224 * 6, so row 1 starts at 7344.
    lf_modifier_apply_subpixel_geometry_distortion(Shared().geometry(), 0.0f, float(y), kWidth, 1,
                                                   g_positions.data() + static_cast<std::size_t>(y) * kWidth * 6);
  }
  benchmark::DoNotOptimize(g_positions.data());
}

void OursVignetting() {
  const LensCalibGpuParams& p = Shared().params();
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
  // The whole image in one call. The UNKNOWN role makes lensfun skip the fourth component, so
  // alpha is left alone.
  lf_modifier_apply_color_modification(Shared().vignetting(), g_image.data(), 0.0f, 0.0f, kWidth, kHeight,
                                       LF_CR_4(RED, GREEN, BLUE, UNKNOWN), kWidth * sizeof(LensPixel));
  benchmark::DoNotOptimize(g_image.data());
}

void SetPerMegapixel(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  // The rate is megapixels per second and kInvert turns it into seconds per megapixel: 100
  // iterations in 0.5 s are 99.8784 MP, about 5 ms each.
  state.counters["time_per_MP"] =
      benchmark::Counter(state.iterations() * kMegapixels, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::kIs1000);
}

template <void (*Body)()>
void Measure(benchmark::State& state) {
  // Builds the fixture before the loop starts the timer.
  Shared();
  for (auto _ : state) {
    Body();
  }
  SetPerMegapixel(state);
}

double BestRatio(void (*ours)(), void (*theirs)(), int rounds) {
  const std::vector<double> best = lens_bench::BestSeconds({ours, theirs}, rounds);
  // The order of the list above decides the meaning: 2 ms against 4 ms gives 0.5.
  return best[0] / best[1];
}

void Ratio(benchmark::State& state) {
  Shared();
  double geometry = 0.0;
  double vignetting = 0.0;
  for (auto _ : state) {
    // Five rounds of each pair make twenty passes over the image per iteration. The counters carry
    // the result; the time reported for this entry is only the sum of those passes.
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
// A single iteration is enough because the repetition happens in the rounds.
BENCHMARK(Ratio)->Name("ratio_1MP")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
