// The real program given files that never arrive or never end: a model root whose manifest is
// a FIFO or a link to /dev/zero, and a segmentation model file that another thread keeps
// swapping between a regular file and a FIFO while the set is loaded again and again. Every
// call ends at once or within its deadline, the process keeps its threads and its memory, and
// the other services go on answering.
//
// The counts are scaled down for CTest; ORVANE_E2E_FULL_SIZE=1 runs the full ones (520
// validations, 200 loads) and prints the figures.

#include "segmentation.grpc.pb.h"
#include "tests/e2e/semantic_process.h"
#include "tests/support/test_profile_catalogue.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {
namespace {

namespace ai = orvane::ai;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool full_size() {
  const char* value = std::getenv("ORVANE_E2E_FULL_SIZE");
  return value != nullptr && std::string(value) == "1";
}

// The full-size run by hand holds a call to 100 ms. Under a parallel test run on two cores one
// call can take longer than that, but a stalled pool never answers within a second.
std::chrono::milliseconds answers_promptly() { return full_size() ? 100ms : 1000ms; }

std::size_t thread_count(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

// "name x count, ..." of the process's threads, for the report of a full-size run.
std::string thread_names(pid_t pid) {
  std::map<std::string, int> names;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string text;
  for (const auto& [name, count] : names) {
    text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  }
  return text;
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::chrono::system_clock::time_point in(std::chrono::milliseconds time) {
  return std::chrono::system_clock::now() + time;
}

// The longest answer of each probe while they run, and whether every one answered.
struct ProbeTimes {
  Clock::duration ping{};
  Clock::duration status{};
  Clock::duration profiles{};
  int rounds = 0;
  int failed = 0;
};

// The three calls the editor makes all the time, one after the other.
class Prober {
 public:
  explicit Prober(const SemanticProcess& service)
      : semantic_(service.semantic()),
        manager_(service.manager()),
        segmentation_(ai::SegmentationService::NewStub(service.channel())) {}

  ProbeTimes round() {
    ProbeTimes times;
    times.ping = timed([&](grpc::ClientContext& context) {
      semantic::PingResponse reply;
      return semantic_->Ping(&context, semantic::PingRequest(), &reply);
    });
    times.status = timed([&](grpc::ClientContext& context) {
      ai::GetSegmentationStatusResponse reply;
      return segmentation_->GetSegmentationStatus(&context, ai::GetSegmentationStatusRequest(),
                                                  &reply);
    });
    times.profiles = timed([&](grpc::ClientContext& context) {
      semantic::ListModelProfilesResponse reply;
      return manager_->ListModelProfiles(&context, semantic::ListModelProfilesRequest(), &reply);
    });
    times.rounds = 1;
    times.failed = failed_;
    failed_ = 0;
    return times;
  }

  // Rounds until `stop`, keeping the longest of each.
  ProbeTimes until(const std::atomic<bool>& stop) {
    ProbeTimes worst;
    while (!stop) {
      const ProbeTimes times = round();
      worst.ping = std::max(worst.ping, times.ping);
      worst.status = std::max(worst.status, times.status);
      worst.profiles = std::max(worst.profiles, times.profiles);
      worst.rounds += 1;
      worst.failed += times.failed;
      std::this_thread::sleep_for(10ms);
    }
    return worst;
  }

 private:
  Clock::duration timed(const std::function<grpc::Status(grpc::ClientContext&)>& call) {
    grpc::ClientContext context;
    context.set_deadline(in(5s));
    const auto started = Clock::now();
    if (!call(context).ok()) ++failed_;
    return Clock::now() - started;
  }

  std::unique_ptr<semantic::SemanticService::Stub> semantic_;
  std::unique_ptr<semantic::ModelManagerService::Stub> manager_;
  std::unique_ptr<ai::SegmentationService::Stub> segmentation_;
  int failed_ = 0;
};

long long ms(Clock::duration time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
}

class NamedFilesE2e : public ::testing::Test {
 protected:
  NamedFilesE2e() : service_({"--model-root", (dir_ / "configured").string()}) {}

  pid_t pid() { return service_.child().pid(); }

  orvane::testing::TempDir scratch_;
  const fs::path dir_ = scratch_.path();
  SemanticProcess service_;
};

TEST_F(NamedFilesE2e, ValidationsOfManifestsThatNeverArriveOrNeverEndAreRefusedAtOnce) {
  const std::size_t calls = full_size() ? 520 : 64;
  const fs::path fifo_root = dir_ / "fifo" / kTestcatProfile;
  const fs::path zero_root = dir_ / "zero" / kTestcatProfile;
  install_testcat_files(fifo_root);
  install_testcat_files(zero_root);
  const fs::path fifo_manifest = fifo_root / "orvane_model_manifest.json";
  const fs::path zero_manifest = zero_root / "orvane_model_manifest.json";
  orvane::testing::make_fifo(fifo_manifest);
  fs::create_symlink("/dev/zero", zero_manifest);

  Prober prober(service_);
  (void)prober.round();  // the services have started their threads
  const std::size_t threads_before = thread_count(pid());
  const std::string names_before = full_size() ? thread_names(pid()) : "";
  const std::size_t rss_before = resident_bytes(pid());

  auto manager = service_.manager();
  std::mutex mutex;
  std::condition_variable done;
  std::size_t answered = 0;
  std::vector<grpc::ClientContext> contexts(calls);
  std::vector<semantic::ValidateModelRequest> requests(calls);
  std::vector<semantic::ModelManagerResponse> replies(calls);
  std::vector<grpc::Status> statuses(calls);
  const auto started = Clock::now();
  for (std::size_t i = 0; i < calls; ++i) {
    contexts[i].set_deadline(in(10s));
    requests[i].set_profile_id(std::string(kTestcatProfile));
    requests[i].set_model_root(fifo_root.string());
    manager->async()->ValidateModel(&contexts[i], &requests[i], &replies[i],
                                    [&, i](grpc::Status status) {
                                      std::lock_guard lock(mutex);
                                      statuses[i] = std::move(status);
                                      ++answered;
                                      done.notify_one();
                                    });
  }
  std::size_t threads_peak = threads_before;
  std::string peak_names;
  {
    std::unique_lock lock(mutex);
    while (answered < calls) {
      done.wait_for(lock, 5ms);
      const std::size_t now = thread_count(pid());
      if (now > threads_peak) {
        threads_peak = now;
        if (full_size()) peak_names = thread_names(pid());
      }
    }
  }
  const auto all_answered = Clock::now() - started;
  for (std::size_t i = 0; i < calls; ++i) {
    ASSERT_TRUE(statuses[i].ok()) << i << ": " << statuses[i].error_message();
    EXPECT_FALSE(replies[i].ok());
    ASSERT_EQ(replies[i].error(), "failed to read " + fifo_manifest.string()) << i;
  }
  threads_peak = std::max(threads_peak, thread_count(pid()));
  EXPECT_LE(threads_peak, threads_before + 32);

  grpc::ClientContext zero_context;
  zero_context.set_deadline(in(10s));
  semantic::ValidateModelRequest zero_request;
  zero_request.set_profile_id(std::string(kTestcatProfile));
  zero_request.set_model_root(zero_root.string());
  semantic::ModelManagerResponse zero_reply;
  const std::size_t rss_before_zero = resident_bytes(pid());
  const auto zero_started = Clock::now();
  ASSERT_TRUE(manager->ValidateModel(&zero_context, zero_request, &zero_reply).ok());
  const auto zero_time = Clock::now() - zero_started;
  EXPECT_EQ(zero_reply.error(), "failed to read " + zero_manifest.string());
  const std::size_t rss_after = resident_bytes(pid());
  EXPECT_LE(rss_after, rss_before_zero + 32 * 1024 * 1024);
  EXPECT_LE(rss_after, rss_before + 32 * 1024 * 1024);

  const ProbeTimes after = prober.round();
  EXPECT_EQ(after.failed, 0);
  EXPECT_LT(after.profiles, answers_promptly());

  std::printf(
      "%zu FIFO validations answered in %lld ms; threads %zu before, %zu at most; "
      "/dev/zero validation %lld ms, resident %zu KiB at the start, %zu before and %zu KiB after "
      "it; ListModelProfiles after %lld ms\n",
      calls, ms(all_answered), threads_before, threads_peak, ms(zero_time), rss_before / 1024,
      rss_before_zero / 1024, rss_after / 1024, ms(after.profiles));
  if (full_size()) {
    std::printf("threads before: %s\nthreads at the most: %s\n", names_before.c_str(),
                peak_names.c_str());
  }
}

// Another thread renames a FIFO and a regular copy over the encoder in turn while the set is
// loaded and unloaded: each load ends in time, loaded or refused as missing, and the probes
// keep answering.
TEST_F(NamedFilesE2e, LoadsWhileTheEncoderIsSwappedForAFifoEndInTime) {
  const int loads = full_size() ? 200 : 20;
  const char* models_env = std::getenv("ORVANE_SEGMENTATION_MODELS_DIR");
  ASSERT_NE(models_env, nullptr) << "run the tests through ctest";
  const fs::path set = dir_ / "swapped_set";
  fs::create_directories(set);
  for (const auto& file : fs::directory_iterator(fs::path(models_env) / "complete")) {
    fs::copy_file(file.path(), set / file.path().filename());
  }
  const fs::path encoder = set / "point_encoder.onnx";
  const fs::path spare = dir_ / "point_encoder.regular";
  fs::copy_file(encoder, spare);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const fs::path staged = set / ".staged";
    while (!stop) {
      const bool fifo = swaps % 2 == 0;
      fs::remove(staged);
      if (fifo) {
        ::mkfifo(staged.c_str(), 0600);
      } else {
        ::link(spare.c_str(), staged.c_str());
      }
      fs::rename(staged, encoder);
      ++swaps;
      std::this_thread::sleep_for(1ms);
    }
  });
  Prober prober(service_);
  ProbeTimes during;
  std::thread probing([&] { during = prober.until(stop); });

  auto segmentation = ai::SegmentationService::NewStub(service_.channel());
  const std::string missing = "segmentation encoder model " + encoder.string() + " does not exist";
  int loaded = 0;
  int refused = 0;
  Clock::duration longest{};
  for (int i = 0; i < loads; ++i) {
    grpc::ClientContext context;
    context.set_deadline(in(10s));
    ai::LoadSegmentationModelsRequest request;
    request.set_model_directory(set.string());
    request.set_device("cpu");
    ai::LoadSegmentationModelsResponse reply;
    const auto started = Clock::now();
    const grpc::Status status = segmentation->LoadSegmentationModels(&context, request, &reply);
    longest = std::max(longest, Clock::now() - started);
    ASSERT_TRUE(status.ok()) << i << ": " << status.error_message();
    if (reply.header().status() == ai::AI_STATUS_OK) {
      ++loaded;
      grpc::ClientContext unload_context;
      unload_context.set_deadline(in(10s));
      ai::UnloadSegmentationModelsResponse unloaded;
      ASSERT_TRUE(segmentation
                      ->UnloadSegmentationModels(&unload_context,
                                                 ai::UnloadSegmentationModelsRequest(), &unloaded)
                      .ok());
    } else {
      ++refused;
      EXPECT_NE(reply.header().error_message().find(missing), std::string::npos)
          << reply.header().error_message();
    }
  }
  stop = true;
  swapper.join();
  probing.join();

  EXPECT_EQ(loaded + refused, loads);
  EXPECT_EQ(during.failed, 0);
  const ProbeTimes after = prober.round();
  EXPECT_EQ(after.failed, 0);
  EXPECT_LT(after.ping, answers_promptly());
  EXPECT_LT(after.status, answers_promptly());
  EXPECT_LT(after.profiles, answers_promptly());
  // Throughout, only a hang is a fault here: on a busy two-core machine a probe may wait for a
  // load's own threads. The full-size run by hand reports the longest waits.
  EXPECT_LT(during.ping, 2s);
  EXPECT_LT(during.profiles, 2s);
  EXPECT_LT(during.status, 5s);

  std::printf(
      "%d loads (%d loaded, %d refused) with %d swaps, longest load %lld ms; longest during: "
      "Ping %lld ms, status %lld ms, ListModelProfiles %lld ms over %d rounds; after: %lld, "
      "%lld, %lld ms\n",
      loads, loaded, refused, swaps.load(), ms(longest), ms(during.ping), ms(during.status),
      ms(during.profiles), during.rounds, ms(after.ping), ms(after.status), ms(after.profiles));
}

}  // namespace
}  // namespace orvane::cortex::testing
