// The OpenCL lens correction of an RGBA float image (24 megapixels by default) on the OpenCL
// device, against lensfun's own modifier applying the same corrections to the same image on the
// CPU, in the same run: lensfun's vignetting in place, then its distortion-with-TCA positions
// per row, each channel resampled bilinearly at its position. lensfun runs on one thread (as it
// comes) and on every hardware thread (rows split). Reported: ours / lensfun (below 1: ours is
// faster), best of interleaved rounds, with what a fresh image buffer alone costs the device.
// `--image=WxH` picks another size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lens_bench_fixture.h"
#include "orvane/lens/opencl_lens_calibration.h"
#include "orvane/opencl/opencl_program_registry.h"

namespace {

using namespace orvane;

int g_width = 6000;
int g_height = 4000;

// The corrections both sides apply: vignetting, distortion and TCA, nothing else.
LensCalibGpuParams SameCorrections(const lens_bench::LensBenchFixture& fixture) {
  LensCalibGpuParams params = fixture.params();
  params.apply_vignetting = params.apply_distortion = params.apply_tca = 1;
  params.apply_projection = params.apply_crop = params.circle_crop = 0;
  return params;
}

std::vector<LensPixel> TestImage(int width, int height) {
  std::vector<LensPixel> image(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image[static_cast<std::size_t>(y) * width + x] =
          LensMakePixel(0.2f + 0.6f * x / width, 0.5f, 0.8f - 0.6f * y / height, 1.0f);
    }
  }
  return image;
}

opencl::OpenClImage Upload(const std::vector<LensPixel>& host, int width, int height) {
  opencl::OpenClImage image;
  image.Create(width, height, CV_32FC4);
  const cl_int status = clEnqueueWriteBuffer(ComputeHub::Instance().Queue(), image.Buffer(), CL_TRUE, 0,
                                             host.size() * sizeof(LensPixel), host.data(), 0, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    throw std::runtime_error("upload failed with error " + std::to_string(status));
  }
  return image;
}

// What a fresh image buffer costs the device before any correction: created and written once.
// On a CPU device its first touch pays the page faults, which the warp's new buffer pays too.
void FreshBuffer() {
  opencl::OpenClImage fresh;
  fresh.Create(g_width, g_height, CV_32FC4);
  const float zero = 0.0f;
  cl_command_queue queue = ComputeHub::Instance().Queue();
  if (clEnqueueFillBuffer(queue, fresh.Buffer(), &zero, sizeof(zero), 0,
                          static_cast<std::size_t>(fresh.RowPitch()) * g_height, 0, nullptr, nullptr) != CL_SUCCESS ||
      clFinish(queue) != CL_SUCCESS) {
    throw std::runtime_error("filling a fresh buffer failed");
  }
}

// Runs body(first_row, end_row) over the image's rows on `threads` threads.
template <class Body>
void ForRows(int height, int threads, Body body) {
  std::vector<std::thread> workers;
  const int per_thread = (height + threads - 1) / threads;
  for (int first = 0; first < height; first += per_thread) {
    workers.emplace_back(body, first, std::min(first + per_thread, height));
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
}

// lensfun's correction of `image` into `out`: vignetting in place, then every output pixel
// sampled where lensfun's distortion with TCA puts its red, green and blue.
void LensfunCorrect(const lens_bench::LensBenchFixture& fixture, std::vector<LensPixel>& image,
                    std::vector<LensPixel>& out, int threads) {
  const int width = g_width;
  const std::size_t step = static_cast<std::size_t>(width) * sizeof(LensPixel);
  ForRows(g_height, threads, [&](int first, int end) {
    lf_modifier_apply_color_modification(fixture.vignetting(), image.data() + static_cast<std::size_t>(first) * width,
                                         0.0f, static_cast<float>(first), width, end - first,
                                         LF_CR_4(RED, GREEN, BLUE, UNKNOWN), static_cast<int>(step));
  });
  const char* src = reinterpret_cast<const char*>(image.data());
  ForRows(g_height, threads, [&](int first, int end) {
    std::vector<float> positions(static_cast<std::size_t>(width) * 6);
    for (int y = first; y < end; ++y) {
      lf_modifier_apply_subpixel_geometry_distortion(fixture.geometry(), 0.0f, static_cast<float>(y), width, 1,
                                                     positions.data());
      LensPixel* row = out.data() + static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width; ++x) {
        const float* p = positions.data() + static_cast<std::size_t>(x) * 6;
        const LensPixel green = BilinearSample(src, step, width, g_height, LensMakePoint(p[2], p[3]));
        row[x] =
            LensMakePixel(BilinearSampleChannel(src, step, width, g_height, LensMakePoint(p[0], p[1]), 0), green.y,
                          BilinearSampleChannel(src, step, width, g_height, LensMakePoint(p[4], p[5]), 2), green.w);
      }
    }
  });
  benchmark::DoNotOptimize(out.data());
}

void Ratio(benchmark::State& state) {
  RegisterOpenClBackendPrograms();
  const lens_bench::LensBenchFixture fixture(g_width, g_height);
  const LensCalibGpuParams params = SameCorrections(fixture);
  const std::vector<LensPixel> source = TestImage(g_width, g_height);
  std::vector<LensPixel> lensfun_image = source;
  std::vector<LensPixel> lensfun_out(source.size());
  opencl::OpenClImage image = Upload(source, g_width, g_height);
  {
    // The program's first build is not part of a correction.
    opencl::OpenClImage warm_up = Upload(TestImage(64, 64), 64, 64);
    OpenCL::Geometry::ApplyLensCalibration(warm_up, params);
  }
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<double> best;
  for (auto _ : state) {
    best = lens_bench::BestSeconds({[&] { OpenCL::Geometry::ApplyLensCalibration(image, params); },
                                    [&] { LensfunCorrect(fixture, lensfun_image, lensfun_out, 1); },
                                    [&] { LensfunCorrect(fixture, lensfun_image, lensfun_out, threads); }, FreshBuffer},
                                   3);
  }
  state.counters["megapixels"] = g_width * static_cast<double>(g_height) / 1e6;
  state.counters["opencl_s"] = best[0];
  state.counters["lensfun_1thread_s"] = best[1];
  state.counters["lensfun_threads"] = threads;
  state.counters["lensfun_threads_s"] = best[2];
  state.counters["opencl_fresh_buffer_s"] = best[3];
  state.counters["ours_over_lensfun_1thread"] = best[0] / best[1];
  state.counters["ours_over_lensfun_threads"] = best[0] / best[2];
}

// Takes "--image=WxH" out of the arguments.
void ReadImageSize(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--image=", 8) == 0) {
      if (std::sscanf(argv[i] + 8, "%dx%d", &g_width, &g_height) != 2 || g_width <= 0 || g_height <= 0) {
        throw std::runtime_error(std::string("bad image size: ") + argv[i]);
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  ReadImageSize(argc, argv);
  benchmark::RegisterBenchmark("opencl_lens_correction_vs_lensfun", Ratio)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
