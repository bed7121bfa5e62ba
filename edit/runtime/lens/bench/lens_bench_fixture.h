#pragma once

// A real lens of Debian's lensfun data at one shot, for benchmarks: our record bound to an image
// size, and lensfun's own modifiers for the same lens, shot and image size.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <lensfun/lensfun.h>

#include "orvane/lens/lens_calib_gpu_params.h"

namespace orvane::lens_bench {

class LensBenchFixture {
 public:
  LensBenchFixture(int width, int height);
  LensBenchFixture(const LensBenchFixture&) = delete;
  LensBenchFixture& operator=(const LensBenchFixture&) = delete;
  ~LensBenchFixture();

  // Distortion, TCA and vignetting as the resolver decides them for the shot.
  const LensCalibGpuParams& params() const { return params_; }
  // lensfun's distortion with TCA (subpixel geometry), and its vignetting (colour modification).
  lfModifier* geometry() const { return geometry_; }
  lfModifier* vignetting() const { return vignetting_; }

 private:
  LensCalibGpuParams params_{};
  std::unique_ptr<lfDatabase, void (*)(lfDatabase*)> db_{lf_db_new(), lf_db_destroy};
  lfModifier* geometry_ = nullptr;
  lfModifier* vignetting_ = nullptr;
};

inline double SecondsOf(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best times of interleaved rounds, so every side sees the same machine load.
inline std::vector<double> BestSeconds(const std::vector<std::function<void()>>& sides, int rounds) {
  std::vector<double> best(sides.size(), 1e9);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      best[i] = std::min(best[i], SecondsOf(sides[i]));
    }
  }
  return best;
}

}  // namespace orvane::lens_bench
