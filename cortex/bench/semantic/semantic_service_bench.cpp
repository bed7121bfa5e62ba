// Throughput of EmbedImage through the whole service (gRPC over loopback, the router, the
// handler, the image batch worker, the blocking pool) against the same number of threads
// calling the engine's embed_image directly with the same images, in the same run, on a
// model heavy enough that the model run dominates.
//
// Besides the Google Benchmark timings the program measures both sides interleaved, round
// after round, and prints median(service throughput) / median(direct throughput), and the
// same for the best rounds, for each thread count and batch setting.
//   --semantic_ratio_rounds=N   rounds of the interleaved measurement (default 7)
//   --semantic_calls=N          calls per thread and round (default 16)

#include "tests/support/clip_test_support.h"
#include "runtime/runtime.h"
#include "semantic.grpc.pb.h"
#include "server/listener.h"
#include "server/semantic/semantic.h"
#include "server/semantic/semantic_routes.h"
#include "service/clip/ort_clip.h"

#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane::cortex;
using namespace std::chrono_literals;
using service::AssetRole;
using service::RgbImage;

constexpr std::uint32_t kSize = 256;

std::filesystem::path bench_model(const char* name) {
  return std::filesystem::path(ORVANE_CLIP_BENCH_MODELS_DIR) / name;
}

RgbImage bench_image(std::size_t seed) {
  RgbImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 3)};
  for (std::size_t p = 0; p < image.pixels.size(); ++p) {
    image.pixels[p] = static_cast<std::uint8_t>((p * 7 + seed * 31 + p / 768) % 256);
  }
  return image;
}

// The same pixels as the editor sends them: RGBA8, alpha ignored.
std::string as_rgba(const RgbImage& image) {
  std::string bytes;
  bytes.reserve(image.pixels.size() / 3 * 4);
  for (std::size_t p = 0; p < image.pixels.size(); p += 3) {
    bytes.append(reinterpret_cast<const char*>(&image.pixels[p]), 3);
    bytes.push_back('\xff');
  }
  return bytes;
}

// One served SemanticService over the shared engine, with its batch settings.
struct Service {
  std::unique_ptr<server::RunningServer> running;
  std::shared_ptr<grpc::Channel> channel;
};

struct Bench {
  testing::InstalledClipModel model{testing::ClipProfileSpec{
      "bench-clip", "bench/clip:s2", "mobileclip2-openclip", "l2_normalize", 512, 512, kSize,
      service::ModelLanguage::en,
      {{AssetRole::text_model, "onnx/s2/text_model.onnx", bench_model("bench_text.onnx")},
       {AssetRole::vision_model, "onnx/s2/vision_model.onnx", bench_model("bench_vision.onnx")},
       {AssetRole::tokenizer, "tokenizer.json", testing::tokenizer_fixture("clip_bpe.json")}}}};
  std::shared_ptr<service::SemanticEngine> engine;
  runtime::Runtime runtime;
  std::vector<RgbImage> images;
  std::vector<std::string> rgba;
  std::mutex services_mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Service> services;

  Bench() {
    auto prepared = service::prepare_ort_clip_engine(
        model.config(), testing::InstalledClipModel::residency(), model.catalogue());
    if (!prepared) throw std::runtime_error(prepared.error().message);
    engine = std::shared_ptr<service::SemanticEngine>(std::move(prepared).value());
    for (std::size_t i = 0; i < 16; ++i) {
      images.push_back(bench_image(i));
      rgba.push_back(as_rgba(images.back()));
    }
    embed_direct(0);  // loads the vision session
  }

  // A service with batch cap and batch wait (ms), started on first use.
  std::shared_ptr<grpc::Channel> service(std::uint64_t cap, std::uint64_t wait_ms) {
    std::lock_guard lock(services_mutex);  // benchmark threads ask at once
    auto& entry = services[{cap, wait_ms}];
    if (!entry.running) {
      auto server = server::spawn_image_batch_worker(runtime.executor(), runtime.blocking_pool(),
                                                     engine, cap,
                                                     std::chrono::milliseconds(wait_ms));
      auto routes = std::make_shared<server::RouteTable>();
      routes->mount(server::semantic_routes(std::move(server), runtime.executor(), 16777216));
      auto started = server::start_server("127.0.0.1:0", routes);
      if (!started) throw std::runtime_error("cannot bind the benchmark server");
      entry.running = std::make_unique<server::RunningServer>(std::move(*started));
      grpc::ChannelArguments args;
      args.SetMaxReceiveMessageSize(-1);
      entry.channel = grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(entry.running->port), grpc::InsecureChannelCredentials(),
          args);
    }
    return entry.channel;
  }

  void embed_direct(std::size_t i) {
    auto row = engine->embed_image(images[i % images.size()]);
    if (!row || row->size() != 512) throw std::runtime_error("direct embedding failed");
  }

  static void embed_service(semantic::SemanticService::Stub& stub, const std::string& rgba) {
    grpc::ClientContext context;
    semantic::EmbedImageRequest request;
    request.set_image_bytes(rgba);
    request.set_image_format_hint("rgba8:256x256");
    semantic::EmbeddingResponse reply;
    auto status = stub.EmbedImage(&context, request, &reply);
    if (!status.ok() || reply.dimension() != 512) {
      throw std::runtime_error("service embedding failed: " + status.error_message());
    }
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void direct(benchmark::State& state) {
  Bench& b = bench();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) b.embed_direct(i++);
  state.SetItemsProcessed(state.iterations());
}

void served(benchmark::State& state) {
  Bench& b = bench();
  auto stub = semantic::SemanticService::NewStub(
      b.service(static_cast<std::uint64_t>(state.threads()), 25));
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) Bench::embed_service(*stub, b.rgba[i++ % b.rgba.size()]);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(direct)->Name("embed_image/direct")->ThreadRange(1, 4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(served)->Name("embed_image/service_cap_n")->ThreadRange(1, 4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Calls per second of `threads` threads doing `calls` calls each.
template <typename Call>
double throughput(std::size_t threads, std::size_t calls, Call call) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = 0; i < calls; ++i) call(t, i);
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(threads * calls) / seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Alternates the sides (and which goes first) so drift of the machine hits both alike.
void report_ratio(std::size_t threads, std::uint64_t cap, std::uint64_t wait_ms, int rounds,
                  std::size_t calls, const char* what) {
  Bench& b = bench();
  std::vector<std::unique_ptr<semantic::SemanticService::Stub>> stubs;
  for (std::size_t t = 0; t < threads; ++t) {
    stubs.push_back(semantic::SemanticService::NewStub(b.service(cap, wait_ms)));
  }
  auto run_direct = [&] {
    return throughput(threads, calls, [&](std::size_t t, std::size_t i) { b.embed_direct(t + i); });
  };
  auto run_service = [&] {
    return throughput(threads, calls, [&](std::size_t t, std::size_t i) {
      Bench::embed_service(*stubs[t], b.rgba[(t + i) % b.rgba.size()]);
    });
  };
  run_service();  // connects and warms the path
  std::vector<double> direct_rates, service_rates;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      direct_rates.push_back(run_direct());
      service_rates.push_back(run_service());
    } else {
      service_rates.push_back(run_service());
      direct_rates.push_back(run_direct());
    }
  }
  // The best round of each side shows them with the least interference from the rest of
  // the machine; the median shows the typical round.
  const double d = median(direct_rates), s = median(service_rates);
  const double best_d = *std::max_element(direct_rates.begin(), direct_rates.end());
  const double best_s = *std::max_element(service_rates.begin(), service_rates.end());
  std::printf(
      "threads=%zu %s (batch cap %llu, wait %llu ms): median direct %.1f images/s, service %.1f "
      "images/s, ratio service/direct %.3f; best rounds ratio %.3f\n",
      threads, what, static_cast<unsigned long long>(cap), static_cast<unsigned long long>(wait_ms),
      d, s, s / d, best_s / best_d);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  std::size_t calls = 16;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr const char* kRounds = "--semantic_ratio_rounds=";
    constexpr const char* kCalls = "--semantic_calls=";
    if (std::strncmp(argv[i], kRounds, std::strlen(kRounds)) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + std::strlen(kRounds)));
    } else if (std::strncmp(argv[i], kCalls, std::strlen(kCalls)) == 0) {
      calls = static_cast<std::size_t>(std::max(1, std::atoi(argv[i] + std::strlen(kCalls))));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    report_ratio(threads, threads, 25, rounds, calls, "batch cap = threads");
    report_ratio(threads, 512, 0, rounds, calls, "no batch wait");
    report_ratio(threads, 512, 25, rounds, calls, "default settings");
  }
  return 0;
}
