// Overhead of the CLIP engine over a bare ONNX Runtime session on the same model and the
// same input tensors: image batches (inputs already at the model's size, so no resampling
// on either side) and single texts. Both sides use ONNX Runtime's default thread counts.
//
// Besides the Google Benchmark timings, the program measures the two sides interleaved,
// round after round, and prints median(engine) / median(bare) for each kind.
//   --clip_ratio_rounds=N   rounds of the interleaved measurement (default 40)

#include "bench/interleaved_rounds.h"
#include "service/clip/image_preprocess.h"
#include "service/clip/ort_clip.h"
#include "service/clip/text_encoding.h"
#include "service/ort/ort_environment.h"
#include "tests/support/clip_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace orvane::cortex;
using service::embedding::AssetRole;
using service::embedding::Embedding;
using service::embedding::RgbImage;

// The benchmark names and the ratio's label spell out this 8, so they must change with it.
constexpr std::size_t kImageBatch = 8;
// The side length goes into the model's profile, the generated images and the tensor shape alike.
// One batch is 8 * 3 * 256 * 256 = 1572864 floats.
constexpr std::uint32_t kSize = 256;
const std::string kText = "a photo of a cat sleeping on the sofa";

std::filesystem::path bench_model(const char* name) {
  return std::filesystem::path(ORVANE_CLIP_BENCH_MODELS_DIR) / name;
}

// A bare session as a caller of ONNX Runtime would open it, with the engine's settings.
Ort::Session bare_session(const char* name) {
  Ort::SessionOptions options;
  // A setting that differs from the engine's would show up in the ratio as if it were the engine's
  // own cost.
  options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  options.DisableCpuMemArena();
  return Ort::Session(service::ort::ort_environment(), bench_model(name).c_str(), options);
}

// Holds both sides of the comparison and the inputs they share. Default member initialisers run
// before the constructor body, so the bare sessions are open before the engine is prepared. The
// engine is declared after the model and is therefore destroyed before it.
struct Bench {
  testing::InstalledClipModel model{testing::ClipProfileSpec{
      "bench-clip",
      "bench/clip:s2",
      "mobileclip2-openclip",
      "l2_normalize",
      512,
      512,
      kSize,
      service::embedding::ModelLanguage::en,
      {{AssetRole::text_model, "onnx/s2/text_model.onnx", bench_model("bench_text.onnx")},
       {AssetRole::vision_model, "onnx/s2/vision_model.onnx", bench_model("bench_vision.onnx")},
       {AssetRole::tokenizer, "tokenizer.json", testing::tokenizer_fixture("clip_bpe.json")}}}};
  std::unique_ptr<service::clip::OrtClipEngine> engine;
  std::vector<RgbImage> images;
  std::vector<float> pixels;      // the engine's pre-processing of `images`
  std::vector<std::int64_t> ids;  // the engine's token ids of kText
  Ort::Session bare_vision = bare_session("bench_vision.onnx");
  Ort::Session bare_text = bare_session("bench_text.onnx");
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);

  Bench() {
    auto prepared = service::clip::prepare_ort_clip_engine(
        model.config(), testing::InstalledClipModel::residency(), model.catalogue());
    if (!prepared) throw std::runtime_error(prepared.error().message);
    engine = std::move(prepared).value();
    for (std::size_t i = 0; i < kImageBatch; ++i) {
      RgbImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 3)};
      for (std::size_t p = 0; p < image.pixels.size(); ++p) {
        // The pattern is fixed, so each run measures the same data, and i * 31 makes the images
        // differ. A row is 256 * 3 = 768 bytes, so p / 768 adds the row number: byte 768 of image
        // 1 is (5376 + 31 + 1) % 256 = 32.
        image.pixels[p] = static_cast<std::uint8_t>((p * 7 + i * 31 + p / 768) % 256);
      }
      images.push_back(std::move(image));
    }
    // The bare session gets its input ready-made, so its timing has no pre-processing in it, while
    // the engine repeats this work on each call. The ratio therefore counts pre-processing as
    // engine overhead.
    pixels = service::clip::preprocess_images(service::clip::EngineAdapter::mobileclip2_openclip,
                                              kSize, images)
                 .value();
    auto tokenizer = service::clip::load_tokenizer(model.profile(), model.root()).value();
    const std::string texts[] = {kText};
    // The length 77 must match the shape in run_bare_text, which lays its tensor over these ids.
    ids = service::clip::encode_texts(*tokenizer, texts, 77).value().ids;
    // Load both engine sessions and warm every session up once.
    run_engine_images();
    run_engine_text();
    run_bare_images();
    run_bare_text();
  }

  std::size_t run_engine_images() {
    auto rows = engine->embed_image_batch(images);
    if (!rows) throw std::runtime_error(rows.error().message);
    // This is a number of rows, whereas the bare runs return a number of output elements. The two
    // are not meant to be equal; the benchmark loop uses them only to keep the work from being
    // optimised away.
    return rows->size();
  }
  std::size_t run_engine_text() {
    auto row = engine->embed_text(kText);
    if (!row) throw std::runtime_error(row.error().message);
    return row->size();
  }
  std::size_t run_bare_images() {
    const std::int64_t shape[] = {static_cast<std::int64_t>(kImageBatch), 3, kSize, kSize};
    // The tensor does not copy: it points into `pixels`, which must stay alive and unchanged until
    // Run returns.
    auto input = Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(), shape, 4);
    // These must be the names in the model's graph, or Run fails.
    const char* in[] = {"pixel_values"};
    const char* out[] = {"image_embeds"};
    auto outputs = bare_vision.Run(Ort::RunOptions{nullptr}, in, &input, 1, out, 1);
    return outputs[0].GetTensorTypeAndShapeInfo().GetElementCount();
  }
  // The engine's own work on the images, without the session run.
  std::size_t run_preprocess_only() {
    // Writing into a buffer made once with the fixture keeps its allocation out of the timing.
    service::clip::write_preprocessed(service::clip::EngineAdapter::mobileclip2_openclip, kSize,
                                      images, scratch);
    return scratch.size();
  }
  // The size must match what the batch fills: images * channels * height * width.
  std::vector<float> scratch = std::vector<float>(kImageBatch * 3 * kSize * kSize);
  std::size_t run_bare_text() {
    // One text of 77 token ids; as with the images, the tensor borrows the vector's memory.
    const std::int64_t shape[] = {1, 77};
    auto input = Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape, 2);
    const char* in[] = {"input_ids"};
    const char* out[] = {"text_embeds"};
    auto outputs = bare_text.Run(Ort::RunOptions{nullptr}, in, &input, 1, out, 1);
    return outputs[0].GetTensorTypeAndShapeInfo().GetElementCount();
  }
};

Bench& bench() {
  // Built at the first call and then shared by the benchmarks and the ratio measurement, so models
  // are loaded and warmed up once.
  static Bench instance;
  return instance;
}

template <std::size_t (Bench::*Run)()>
void run_benchmark(benchmark::State& state) {
  // Fetched before the loop, so that building the fixture is not part of the first benchmark's
  // time.
  Bench& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize((b.*Run)());
}

BENCHMARK(run_benchmark<&Bench::run_engine_images>)
    ->Name("image_batch8/engine")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(run_benchmark<&Bench::run_bare_images>)
    ->Name("image_batch8/bare_session")
    ->Unit(benchmark::kMillisecond);
// Has no bare counterpart: it shows how much of the gap between the engine and the bare session
// comes from preparing the pixels.
BENCHMARK(run_benchmark<&Bench::run_preprocess_only>)
    ->Name("image_batch8/preprocess_only")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(run_benchmark<&Bench::run_engine_text>)
    ->Name("text/engine")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(run_benchmark<&Bench::run_bare_text>)
    ->Name("text/bare_session")
    ->Unit(benchmark::kMillisecond);

// Taking the sides in turn lets slow drift, such as a change of clock speed, fall on both, and
// medians keep single slow rounds from deciding the result.
void report_ratio(const char* what, std::size_t (Bench::*engine)(), std::size_t (Bench::*bare)(),
                  int rounds) {
  Bench& b = bench();
  const auto [engine_times, bare_times] = bench::interleaved_rounds(
      rounds, [&] { return bench::seconds_of([&] { return (b.*engine)(); }); },
      [&] { return bench::seconds_of([&] { return (b.*bare)(); }); });
  // Times are in seconds and printed in milliseconds: medians of 0.0105 and 0.0100 give 10.500 ms,
  // 10.000 ms and a ratio of 1.050.
  const double e = bench::median(engine_times), s = bench::median(bare_times);
  std::printf("%s: engine median %.3f ms, bare session median %.3f ms, overhead ratio %.3f\n", what,
              e * 1e3, s * 1e3, e / s);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40;
  // The flag's value arrives through the pointer, so this call has to come before the ratios. When
  // it returns false, the program ends with status 1 and measures no ratio.
  if (!bench::run_benchmarks(argc, argv, {{"--clip_ratio_rounds=", &rounds}})) return 1;
  report_ratio("image batch of 8", &Bench::run_engine_images, &Bench::run_bare_images, rounds);
  // Texts get four times the rounds: 160 by default, or 40 with --clip_ratio_rounds=10.
  report_ratio("single text", &Bench::run_engine_text, &Bench::run_bare_text, rounds * 4);
  return 0;
}
