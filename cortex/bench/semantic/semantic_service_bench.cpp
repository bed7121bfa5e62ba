// Throughput of EmbedImage through the whole service (gRPC over loopback, the router, the
// handler, the image batch worker, the blocking pool) against the same number of threads
// calling the engine's embed_image directly with the same images, in the same run, on a
// model heavy enough that the model run dominates.
//
// Besides the Google Benchmark timings the program measures both sides interleaved, round
// after round, and prints median(service throughput) / median(direct throughput), and the
// same for the best rounds, for each thread count and batch setting, with the overhead per
// image in microseconds (service time per image minus direct time per image). Where that
// time goes is shown by the engine's share of each round's wall time on both sides (the
// rest is the model standing idle), by the processor time of the whole process per image on
// each side (less disturbed by a busy machine than wall time), and, with one client thread,
// by the median time from the client's call to the engine call and from the engine's return
// to the client's. Beside these, with one client thread, the same calls go to a method that
// answers without the model through the same listener and router: the part of the overhead
// that gRPC over loopback costs whatever the service does, once answered at once and once
// answered from the blocking pool after a busy pause as long as the direct engine call.
// The process's heap is set up as the service's own (see main), for both sides.
//   --semantic_ratio_rounds=N   rounds of the interleaved measurement (default 7)
//   --semantic_calls=N          calls per thread and round (default 16)

#include "bench/interleaved_rounds.h"
#include "runtime/quiet_memory_release.h"
#include "runtime/runtime.h"
#include "semantic.grpc.pb.h"
#include "server/listener.h"
#include "server/semantic/semantic.h"
#include "server/semantic/semantic_routes.h"
#include "server/unary.h"
#include "service/clip/ort_clip.h"
#include "tests/support/clip_test_support.h"

#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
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
using service::embedding::AssetRole;
using service::embedding::RgbImage;

constexpr std::uint32_t kSize = 256;
constexpr std::size_t kMaxMessage = 16777216;  // the service's default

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

// The same pixels as the editor sends them: RGBA8, alpha ignored. Built once, as the direct
// side's images are, so neither side pays for making its input in the loop.
semantic::EmbedImageRequest as_request(const RgbImage& image) {
  std::string bytes;
  bytes.reserve(image.pixels.size() / 3 * 4);
  for (std::size_t p = 0; p < image.pixels.size(); p += 3) {
    bytes.append(reinterpret_cast<const char*>(&image.pixels[p]), 3);
    bytes.push_back('\xff');
  }
  semantic::EmbedImageRequest request;
  request.set_image_bytes(std::move(bytes));
  request.set_image_format_hint("rgba8:256x256");
  return request;
}

using Clock = std::chrono::steady_clock;

// When the engine was called and when it returned, call by call, on either side.
class EngineTimes {
 public:
  void record(Clock::time_point entered, Clock::time_point left) {
    std::lock_guard lock(mutex_);
    spans_.emplace_back(entered, left);
    last_ = {entered, left};
  }

  std::pair<Clock::time_point, Clock::time_point> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

  // Seconds in which at least one call was inside the engine, since the last take.
  double take_busy_seconds() {
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    {
      std::lock_guard lock(mutex_);
      spans.swap(spans_);
    }
    std::sort(spans.begin(), spans.end());
    double busy = 0;
    Clock::time_point covered{};
    for (const auto& [entered, left] : spans) {
      const auto from = std::max(entered, covered);
      if (left > from) busy += std::chrono::duration<double>(left - from).count();
      covered = std::max(covered, left);
    }
    return busy;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans_;
  std::pair<Clock::time_point, Clock::time_point> last_;
};

// The engine as the service sees it, timing its image batches.
class TimedEngine final : public service::embedding::SemanticEngine {
 public:
  TimedEngine(std::shared_ptr<service::embedding::SemanticEngine> inner, EngineTimes& times)
      : inner_(std::move(inner)), times_(times) {}

  // The service takes the encoder's lock before its job runs, as it does with the real engine.
  asio::awaitable<void> prepare(runtime::BlockingPool& pool) override {
    return inner_->prepare(pool);
  }
  asio::awaitable<runtime::AsyncRwLock::Hold> hold_encoder(
      service::embedding::EncoderUse use) override {
    return inner_->hold_encoder(use);
  }
  bool is_prepared() const override { return inner_->is_prepared(); }
  bool is_available() const override { return inner_->is_available(); }
  std::optional<std::string> unavailable_reason() const override {
    return inner_->unavailable_reason();
  }
  base::Result<service::embedding::Embedding> embed_text(std::string_view text) override {
    return inner_->embed_text(text);
  }
  base::Result<std::vector<service::embedding::Embedding>> embed_text_batch(
      const std::vector<std::string>& texts) override {
    return inner_->embed_text_batch(texts);
  }
  base::Result<service::embedding::Embedding> embed_image(const RgbImage& image) override {
    return inner_->embed_image(image);
  }
  base::Result<std::vector<service::embedding::Embedding>> embed_image_batch(
      const std::vector<RgbImage>& images) override {
    const auto entered = Clock::now();
    auto rows = inner_->embed_image_batch(images);
    times_.record(entered, Clock::now());
    return rows;
  }
  std::string model_name() const override { return inner_->model_name(); }
  std::string model_id() const override { return inner_->model_id(); }
  service::embedding::SemanticModelInfo model_info() const override { return inner_->model_info(); }
  void unload_idle_encoders() override { inner_->unload_idle_encoders(); }
  std::vector<service::embedding::EncoderResidencyStatus> encoder_residency() override {
    return inner_->encoder_residency();
  }

 private:
  std::shared_ptr<service::embedding::SemanticEngine> inner_;
  EngineTimes& times_;
};

// One served SemanticService over the shared engine, with its batch settings.
struct Service {
  std::unique_ptr<server::RunningServer> running;
  std::shared_ptr<grpc::Channel> channel;
};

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
  std::shared_ptr<service::embedding::SemanticEngine> engine;
  EngineTimes direct_times, service_times;
  std::shared_ptr<service::embedding::SemanticEngine> timed_engine;
  runtime::Runtime runtime;
  std::vector<RgbImage> images;
  std::vector<semantic::EmbedImageRequest> requests;
  std::mutex services_mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Service> services;
  Service model_free;                             // EmbedImage answered without the model
  std::atomic<std::int64_t> model_free_pause{0};  // microseconds busy before it answers

  Bench() {
    auto prepared = service::clip::prepare_ort_clip_engine(
        model.config(), testing::InstalledClipModel::residency(), model.catalogue());
    if (!prepared) throw std::runtime_error(prepared.error().message);
    engine = std::shared_ptr<service::embedding::SemanticEngine>(std::move(prepared).value());
    timed_engine = std::make_shared<TimedEngine>(engine, service_times);
    for (std::size_t i = 0; i < 16; ++i) {
      images.push_back(bench_image(i));
      requests.push_back(as_request(images.back()));
    }
    embed_direct(0);  // loads the vision session
  }

  // The routes served on a loopback port, and a channel to them.
  static Service serve(server::ServiceRoutes routes) {
    auto table = std::make_shared<server::RouteTable>();
    table->mount(std::move(routes));
    auto started = server::start_server("127.0.0.1:0", table);
    if (!started) throw std::runtime_error("cannot bind the benchmark server");
    Service served{std::make_unique<server::RunningServer>(std::move(*started)), nullptr};
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    served.channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(served.running->port),
                                               grpc::InsecureChannelCredentials(), args);
    return served;
  }

  // A service with batch cap and batch wait (ms), started on first use.
  std::shared_ptr<grpc::Channel> service(std::uint64_t cap, std::uint64_t wait_ms) {
    std::lock_guard lock(services_mutex);  // benchmark threads ask at once
    auto& entry = services[{cap, wait_ms}];
    if (!entry.running) {
      auto server = server::semantic::spawn_image_batch_worker(
          runtime.executor(), runtime.blocking_pool(), timed_engine, cap,
          std::chrono::milliseconds(wait_ms));
      entry = serve(
          server::semantic::semantic_routes(std::move(server), runtime.executor(), kMaxMessage));
    }
    return entry.channel;
  }

  // A reply of the size the engine's gives: 512 values, the model's name.
  static semantic::EmbeddingResponse canned_reply() {
    semantic::EmbeddingResponse reply;
    for (int k = 0; k < 512; ++k) reply.add_embedding(0.03125f * static_cast<float>(k % 64 - 32));
    reply.set_dimension(512);
    reply.set_model_name("bench/clip:s2");
    reply.set_elapsed_ms(3);
    return reply;
  }

  // The channel of the model-free EmbedImage, started on first use.
  std::shared_ptr<grpc::Channel> model_free_service() {
    using Reply = server::Reply<semantic::EmbeddingResponse>;
    std::lock_guard lock(services_mutex);
    if (model_free.running) return model_free.channel;
    server::ServiceRoutes service{"semantic.SemanticService", {kMaxMessage, kMaxMessage}, {}};
    service.methods.push_back(
        server::unary<semantic::EmbedImageRequest, semantic::EmbeddingResponse>(
            "EmbedImage", [this](server::Call<semantic::EmbedImageRequest>, Reply reply) {
              const auto pause = std::chrono::microseconds(model_free_pause.load());
              if (pause.count() == 0) return reply.send(canned_reply());
              runtime.blocking_pool().submit([reply, pause](bool) {
                // Busy, as the engine keeps its thread, rather than asleep.
                const auto until = Clock::now() + pause;
                while (Clock::now() < until) {
                }
                reply.send(canned_reply());
              });
            }));
    model_free = serve(std::move(service));
    return model_free.channel;
  }

  void embed_direct(std::size_t i) {
    const auto entered = Clock::now();
    auto row = engine->embed_image(images[i % images.size()]);
    direct_times.record(entered, Clock::now());
    if (!row || row->size() != 512) throw std::runtime_error("direct embedding failed");
  }

  static void embed_service(semantic::SemanticService::Stub& stub,
                            const semantic::EmbedImageRequest& request) {
    grpc::ClientContext context;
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
  for (auto _ : state) Bench::embed_service(*stub, b.requests[i++ % b.requests.size()]);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(direct)
    ->Name("embed_image/direct")
    ->ThreadRange(1, 4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(served)
    ->Name("embed_image/service_cap_n")
    ->ThreadRange(1, 4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Calls per second of `threads` threads doing `calls` calls each, and the share of that wall
// time in which the engine was busy.
struct Round {
  double rate = 0;
  double engine_share = 0;
  double cpu_per_call = 0;  // seconds of the whole process's processor time per call
};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename Call>
Round measure(EngineTimes& times, std::size_t threads, std::size_t calls, Call call) {
  (void)times.take_busy_seconds();
  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = 0; i < calls; ++i) call(t, i);
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double total = static_cast<double>(threads * calls);
  return {total / seconds, times.take_busy_seconds() / seconds,
          (process_cpu_seconds() - cpu_before) / total};
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Median microseconds per call of one thread calling the model-free EmbedImage `calls` times,
// less the pause it is told to make.
double model_free_call(std::size_t calls, std::int64_t pause_us) {
  Bench& b = bench();
  auto stub = semantic::SemanticService::NewStub(b.model_free_service());
  b.model_free_pause = pause_us;
  Bench::embed_service(*stub, b.requests[0]);  // connects
  std::vector<double> times;
  for (std::size_t i = 0; i < calls; ++i) {
    const auto called = Clock::now();
    Bench::embed_service(*stub, b.requests[i % b.requests.size()]);
    times.push_back(microseconds(Clock::now() - called) - static_cast<double>(pause_us));
  }
  return bench::median(times);
}

// Alternates the sides (and which goes first) so drift of the machine hits both alike.
void report_ratio(std::size_t threads, std::uint64_t cap, std::uint64_t wait_ms, int rounds,
                  std::size_t calls, const char* what) {
  Bench& b = bench();
  std::vector<std::unique_ptr<semantic::SemanticService::Stub>> stubs;
  for (std::size_t t = 0; t < threads; ++t) {
    stubs.push_back(semantic::SemanticService::NewStub(b.service(cap, wait_ms)));
  }
  // With one client thread each call is one engine call: the path into the engine and the
  // path back out are timed call by call.
  std::mutex paths_mutex;
  std::vector<double> inbound, outbound;
  auto run_direct = [&] {
    return measure(b.direct_times, threads, calls,
                   [&](std::size_t t, std::size_t i) { b.embed_direct(t + i); });
  };
  auto run_service = [&] {
    return measure(b.service_times, threads, calls, [&](std::size_t t, std::size_t i) {
      const auto called = Clock::now();
      Bench::embed_service(*stubs[t], b.requests[(t + i) % b.requests.size()]);
      const auto answered = Clock::now();
      if (threads != 1) return;
      const auto [entered, left] = b.service_times.last();
      std::lock_guard lock(paths_mutex);
      inbound.push_back(microseconds(entered - called));
      outbound.push_back(microseconds(answered - left));
    });
  };
  run_service();  // connects and warms the path
  inbound.clear();
  outbound.clear();
  const auto [direct_rounds, service_rounds] =
      bench::interleaved_rounds(rounds, run_direct, run_service);
  auto rates = [](const std::vector<Round>& rs) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(r.rate);
    return v;
  };
  auto shares = [](const std::vector<Round>& rs) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(r.engine_share);
    return v;
  };
  auto cpu = [](const std::vector<Round>& rs) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(r.cpu_per_call * 1e6);
    return v;
  };
  const auto direct_rates = rates(direct_rounds);
  const auto service_rates = rates(service_rounds);
  // The best round of each side shows them with the least interference from the rest of
  // the machine; the median shows the typical round.
  const double d = bench::median(direct_rates), s = bench::median(service_rates);
  const double best_d = *std::max_element(direct_rates.begin(), direct_rates.end());
  const double best_s = *std::max_element(service_rates.begin(), service_rates.end());
  std::printf(
      "threads=%zu %s (batch cap %llu, wait %llu ms): median direct %.1f images/s, service %.1f "
      "images/s, ratio service/direct %.3f; best rounds ratio %.3f; overhead per image %.0f us "
      "(best rounds %.0f us); engine busy %.0f%% of direct rounds, %.0f%% of service rounds; "
      "processor time per image %.0f us direct, %.0f us service\n",
      threads, what, static_cast<unsigned long long>(cap), static_cast<unsigned long long>(wait_ms),
      d, s, s / d, best_s / best_d, 1e6 / s - 1e6 / d, 1e6 / best_s - 1e6 / best_d,
      100 * bench::median(shares(direct_rounds)), 100 * bench::median(shares(service_rounds)),
      bench::median(cpu(direct_rounds)), bench::median(cpu(service_rounds)));
  if (!inbound.empty()) {
    std::printf(
        "  one client thread, medians per call: client to engine %.0f us, engine to "
        "client %.0f us\n",
        bench::median(inbound), bench::median(outbound));
    const auto engine_us = static_cast<std::int64_t>(1e6 / d);
    const std::size_t model_free_calls = static_cast<std::size_t>(rounds) * calls;
    const double at_once = model_free_call(model_free_calls, 0);
    const double after_pause = model_free_call(model_free_calls, engine_us);
    std::printf(
        "  gRPC alone (same request and reply sizes, no model): %.0f us a call answered at "
        "once, %.0f us besides the pause answered from the blocking pool after %lld us busy; "
        "the service's overhead beyond the latter %.0f us\n",
        at_once, after_pause, static_cast<long long>(engine_us), 1e6 / s - 1e6 / d - after_pause);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // As the service sets its heap up before its threads start.
  runtime::set_up_service_heap();
  int rounds = 7;
  int calls = 16;
  if (!bench::run_benchmarks(
          argc, argv, {{"--semantic_ratio_rounds=", &rounds}, {"--semantic_calls=", &calls}})) {
    return 1;
  }
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    report_ratio(threads, threads, 25, rounds, static_cast<std::size_t>(calls),
                 "batch cap = threads");
    report_ratio(threads, 512, 0, rounds, static_cast<std::size_t>(calls), "no batch wait");
    report_ratio(threads, 512, 25, rounds, static_cast<std::size_t>(calls), "default settings");
  }
  return 0;
}
