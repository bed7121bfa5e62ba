// Overhead of one prompt decode through the decoder wrapper over a bare ONNX Runtime run of
// the same decoder model on the same inputs. The wrapper copies the four prompt tensors into
// runtime values, binds them, runs with its I/O binding and copies both outputs into
// tensors; the bare run passes views of all seven inputs and leaves the outputs where ONNX
// Runtime put them. Both sessions use the same options (4 intra-op threads, 1 inter-op
// thread, sequential execution, no memory patterns, optimisation level 3, CPU).
//
// Besides the Google Benchmark timings, the program measures the two sides interleaved,
// round after round, and prints median(wrapper) / median(bare).
//   --decoder_ratio_rounds=N   rounds of the interleaved measurement (default 40)

#include "bench/interleaved_rounds.h"
#include "bench/segmentation/bare_decoder_run.h"
#include "runtime/quiet_memory_release.h"
#include "service/ort/ort_environment.h"
#include "service/segmentation/model_sessions.h"
#include "service/segmentation/ort_decoder.h"

#include <benchmark/benchmark.h>
#include <cpu_provider_factory.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using namespace orvane::cortex::service;
using namespace orvane::cortex::service::segmentation;

constexpr std::uint64_t kPoints = 3;  // two points and nothing else, or one point and a box

const std::filesystem::path kModelDir(ORVANE_SEGMENTATION_BENCH_MODELS_DIR);

Ort::Value random_tensor(const std::vector<std::uint64_t>& shape, std::mt19937& random) {
  Ort::AllocatorWithDefaultOptions allocator;
  const std::vector<std::int64_t> dims(shape.begin(), shape.end());
  Ort::Value value = Ort::Value::CreateTensor<float>(allocator, dims.data(), dims.size());
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  float* data = value.GetTensorMutableData<float>();
  for (std::uint64_t i = 0; i < element_count(shape); ++i) data[i] = uniform(random);
  return value;
}

// A bare session as a caller of ONNX Runtime would open it, with the wrapper's options.
Ort::Session bare_session() {
  orvane::cortex::service::ort::init_ort_environment();
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  options.SetIntraOpNumThreads(4);
  options.SetInterOpNumThreads(1);
  options.DisableMemPattern();
  options.SetExecutionMode(ORT_SEQUENTIAL);
  // The CPU provider with its memory arena off, as the wrapper's sessions register it.
  Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, 0));
  options.DisableCpuMemArena();
  return Ort::Session(orvane::cortex::service::ort::ort_environment(),
                      (kModelDir / "point_decoder.onnx").c_str(), options);
}

struct Bench {
  std::unique_ptr<OrtPromptDecoder> decoder;
  std::shared_ptr<const OrtImageFeatures> features;
  DecoderInputs inputs;
  Ort::Session bare = bare_session();

  Bench() : inputs(make_inputs()) {
    const SegmentationDeviceChoice cpu{SegmentationDeviceChoice::Kind::Cpu, 0};
    auto built = build_prompt_decoder(kModelDir, model_description(ModelRole::Decoder), cpu);
    if (!built) throw std::runtime_error(built.error().message);
    decoder = std::move(*built);
    std::mt19937 random(3);
    features = std::make_shared<const OrtImageFeatures>(random_tensor(kImageEmbedShape, random),
                                                        random_tensor(kHighResFeats0Shape, random),
                                                        random_tensor(kHighResFeats1Shape, random));
    // Bind the features and warm both sides up.
    run_wrapper();
    run_bare();
  }

  static DecoderInputs make_inputs() {
    std::vector<float> coords{100, 200, 512, 512, 900, 40};
    std::vector<float> mask(65536);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<float>(i % 17) - 8.0F;
    return DecoderInputs{std::move(Tensor::make({1, kPoints, 2}, std::move(coords)).value()),
                         std::move(Tensor::make({1, kPoints}, {1, 1, 0}).value()),
                         std::move(Tensor::make({1, 1, 256, 256}, std::move(mask)).value()),
                         std::move(Tensor::make({1}, {1.0F}).value())};
  }

  std::size_t run_wrapper() {
    auto outputs = decoder->decode(features, inputs);
    if (!outputs) throw std::runtime_error(outputs.error().message);
    return outputs->mask_logits.data().size();
  }

  std::size_t run_bare() {
    auto outputs = orvane::cortex::bench::bare_decoder_run(bare, *features, inputs);
    return outputs[0].GetTensorTypeAndShapeInfo().GetElementCount();
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

template <std::size_t (Bench::*Run)()>
void run_benchmark(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize((b.*Run)());
}

BENCHMARK(run_benchmark<&Bench::run_wrapper>)
    ->Name("decode_3_points/wrapper")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(run_benchmark<&Bench::run_bare>)
    ->Name("decode_3_points/bare_session")
    ->Unit(benchmark::kMillisecond);

void report_ratio(int rounds) {
  Bench& b = bench();
  const auto [wrapper_times, bare_times] = orvane::cortex::bench::interleaved_rounds(
      rounds, [&] { return orvane::cortex::bench::seconds_of([&] { return b.run_wrapper(); }); },
      [&] { return orvane::cortex::bench::seconds_of([&] { return b.run_bare(); }); });
  const double w = orvane::cortex::bench::median(wrapper_times);
  const double s = orvane::cortex::bench::median(bare_times);
  std::printf(
      "prompt decode of %llu points: wrapper median %.3f ms, bare session median %.3f ms, "
      "overhead ratio %.3f\n",
      static_cast<unsigned long long>(kPoints), w * 1e3, s * 1e3, w / s);
}

}  // namespace

int main(int argc, char** argv) {
  // As the service sets its heap up before its threads start: both sides then reuse the
  // blocks of their outputs instead of faulting fresh ones in on every run.
  orvane::cortex::runtime::set_up_service_heap();
  int rounds = 40;
  if (!orvane::cortex::bench::run_benchmarks(argc, argv, {{"--decoder_ratio_rounds=", &rounds}})) {
    return 1;
  }
  report_ratio(rounds);
  return 0;
}
