// Semantic calls that wait for the model's first preparation, through the real program (its
// test build that holds the preparation): the waits hold no threads, the rest of the service
// answers at once, every call is answered once the model is ready, and calls whose clients
// leave while they wait are dropped before their jobs run, giving back at once what they hold.
//
// CTest runs a short hold and a few hundred calls; ORVANE_E2E_PREPARE_HOLD_MS,
// ORVANE_E2E_EMBED_CALLS and ORVANE_E2E_LIST_BOUND_MS=100 make it the full-size run by hand.
// The figures are recorded as test properties.

#include "segmentation.grpc.pb.h"
#include "tests/e2e/e2e_calls.h"
#include "tests/e2e/process_threads.h"
#include "tests/e2e/semantic_process.h"
#include "tests/support/test_profile_catalogue.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::AsyncCall;
using testing::env_int;
using testing::kCallsPerConnection;
using testing::own_connection;
using testing::thread_count;

std::size_t text_encoder_loads(const std::string& output) {
  constexpr std::string_view kLoaded = "loaded text encoder on ";
  std::size_t count = 0;
  for (auto at = output.find(kLoaded); at != std::string::npos; at = output.find(kLoaded, at + 1)) {
    ++count;
  }
  return count;
}

// The program whose first preparation holds for `hold_ms`, with connections enough for
// `calls` calls, warmed up by a call that prepares nothing.
class HeldPreparation {
 public:
  HeldPreparation(int hold_ms, int calls, std::vector<std::string> more_args = {})
      : service_(model_.args(std::move(more_args)), ORVANE_TESTCAT_BINARY,
                 {{"ORVANE_TEST_PREPARE_HOLD_MS", std::to_string(hold_ms)}}),
        manager_(semantic::ModelManagerService::NewStub(own_connection(service_.address(), -1))),
        segmentation_(
            orvane::ai::SegmentationService::NewStub(own_connection(service_.address(), -2))) {
    for (int i = 0; i * kCallsPerConnection < calls; ++i) {
      channels_.push_back(own_connection(service_.address(), i));
      stubs_.push_back(semantic::SemanticService::NewStub(channels_.back()));
      managers_.push_back(semantic::ModelManagerService::NewStub(channels_.back()));
      grpc::ClientContext context;
      semantic::PingResponse reply;
      EXPECT_TRUE(stubs_.back()->Ping(&context, {}, &reply).ok());
    }
    list_profiles();
    start_session();
  }

  semantic::SemanticService::Stub& stub_for(int call) {
    return *stubs_[static_cast<std::size_t>(call / kCallsPerConnection)];
  }
  semantic::ModelManagerService::Stub& manager_for(int call) {
    return *managers_[static_cast<std::size_t>(call / kCallsPerConnection)];
  }
  semantic::ValidateModelRequest validate_request() const {
    semantic::ValidateModelRequest request;
    request.set_profile_id(std::string(testing::kTestcatProfile));
    request.set_model_root(model_.dir().string());
    return request;
  }

  // One ValidateModel of the installed model, timed; it must succeed.
  milliseconds validate() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    semantic::ModelManagerResponse reply;
    const auto started = Clock::now();
    const grpc::Status status = manager_->ValidateModel(&context, validate_request(), &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(reply.ok()) << reply.error();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  }
  pid_t pid() { return service_.child().pid(); }
  std::string output() const { return service_.output(); }

  milliseconds list_profiles() {
    return testing::timed_list_profiles(*manager_, model_.dir().string());
  }

  // One StartSegmentationSession without models, timed: answered with its refusal.
  milliseconds start_session() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    orvane::ai::StartSegmentationSessionRequest request;
    request.set_image_key("key");
    orvane::ai::StartSegmentationSessionResponse reply;
    const auto started = Clock::now();
    const grpc::Status status = segmentation_->StartSegmentationSession(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  }

 private:
  testing::InstalledTestcatModel model_;
  testing::SemanticProcess service_;
  std::unique_ptr<semantic::ModelManagerService::Stub> manager_;
  std::unique_ptr<orvane::ai::SegmentationService::Stub> segmentation_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<semantic::SemanticService::Stub>> stubs_;
  std::vector<std::unique_ptr<semantic::ModelManagerService::Stub>> managers_;
};

semantic::EmbedTextRequest text_request(int i, std::size_t padding = 0) {
  semantic::EmbedTextRequest request;
  request.set_request_id(std::to_string(i));
  request.set_text("a photo of a cat " + std::to_string(i) + std::string(padding, ' '));
  return request;
}

// The program's resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

TEST(SemanticWaitsE2e, EmbedCallsDuringTheFirstPreparationHoldNoThreads) {
  const int hold_ms = env_int("ORVANE_E2E_PREPARE_HOLD_MS", 2500);
  const int calls = env_int("ORVANE_E2E_EMBED_CALLS", 200);
  // The full-size run by hand sets 100; a parallel test run on two cores can take longer for
  // one listing, but one stuck behind the preparation would take the whole hold.
  const int list_bound_ms = env_int("ORVANE_E2E_LIST_BOUND_MS", 1000);
  HeldPreparation held(hold_ms, calls);
  const std::size_t threads_at_start = thread_count(held.pid());
  // What a listing takes on this machine now, with nothing waiting.
  milliseconds baseline_list{0};
  for (int i = 0; i < 5; ++i) baseline_list = std::max(baseline_list, held.list_profiles());

  grpc::CompletionQueue queue;
  const auto deadline =
      std::chrono::system_clock::now() + milliseconds(hold_ms) + std::chrono::seconds(60);
  const auto sent = Clock::now();
  std::vector<std::unique_ptr<AsyncCall<semantic::EmbeddingResponse>>> texts;
  std::vector<std::unique_ptr<AsyncCall<semantic::EmbeddingResponseV2>>> texts_v2;
  for (int i = 0; i < calls; ++i) {
    auto& stub = held.stub_for(i);
    if (i % 2 == 0) {
      auto& call = *texts.emplace_back(std::make_unique<AsyncCall<semantic::EmbeddingResponse>>());
      call.context.set_deadline(deadline);
      call.reader = stub.AsyncEmbedText(&call.context, text_request(i), &queue);
      call.reader->Finish(&call.reply, &call.status, &call);
    } else {
      auto& call =
          *texts_v2.emplace_back(std::make_unique<AsyncCall<semantic::EmbeddingResponseV2>>());
      call.context.set_deadline(deadline);
      semantic::EmbedTextRequestV2 request;
      request.mutable_header()->set_request_id(std::to_string(i));
      request.set_text("a photo of a dog " + std::to_string(i));
      call.reader = stub.AsyncEmbedTextV2(&call.context, request, &queue);
      call.reader->Finish(&call.reply, &call.status, &call);
    }
  }

  // While the preparation holds: the threads, and the other services' answers.
  std::size_t peak = threads_at_start;
  milliseconds slowest_list{0};
  milliseconds slowest_start{0};
  int rounds = 0;
  int slowest_round = 0;
  milliseconds later_list{0};  // the slowest after the first round, once the calls are in
  while (Clock::now() < sent + milliseconds(hold_ms - 300)) {
    peak = std::max(peak, thread_count(held.pid()));
    const milliseconds list = held.list_profiles();
    if (list > slowest_list) slowest_round = rounds;
    slowest_list = std::max(slowest_list, list);
    if (rounds > 0) later_list = std::max(later_list, list);
    slowest_start = std::max(slowest_start, held.start_session());
    ++rounds;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GT(rounds, 0);

  for (int finished = 0; finished < calls; ++finished) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    ASSERT_TRUE(ok);
  }
  const auto answered = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
  ::testing::Test::RecordProperty("embed_calls", calls);
  ::testing::Test::RecordProperty("hold_ms", hold_ms);
  ::testing::Test::RecordProperty("threads_at_start", static_cast<int>(threads_at_start));
  ::testing::Test::RecordProperty("threads_peak_during_hold", static_cast<int>(peak));
  ::testing::Test::RecordProperty("slowest_list_profiles_ms",
                                  static_cast<int>(slowest_list.count()));
  ::testing::Test::RecordProperty("slowest_start_session_ms",
                                  static_cast<int>(slowest_start.count()));
  std::printf(
      "%d EmbedText/EmbedTextV2 calls during a %d ms preparation: threads %zu at start, %zu at "
      "most during the hold; slowest ListModelProfiles %lld ms in round %d (%lld ms after the "
      "first round, %lld ms before the calls), StartSegmentationSession %lld ms over %d "
      "rounds; all answered after %lld ms\n",
      calls, hold_ms, threads_at_start, peak, static_cast<long long>(slowest_list.count()),
      slowest_round, static_cast<long long>(later_list.count()),
      static_cast<long long>(baseline_list.count()), static_cast<long long>(slowest_start.count()),
      rounds, static_cast<long long>(answered.count()));

  EXPECT_LE(peak, threads_at_start + 32);
  EXPECT_LT(slowest_list, milliseconds(list_bound_ms));
  EXPECT_LT(slowest_start, milliseconds(list_bound_ms));
  EXPECT_GE(answered, milliseconds(hold_ms));
  for (const auto& call : texts) {
    ASSERT_TRUE(call->status.ok()) << call->status.error_message();
    testing::expect_unit_vector(call->reply);
  }
  for (const auto& call : texts_v2) {
    ASSERT_TRUE(call->status.ok()) << call->status.error_message();
    EXPECT_EQ(call->reply.header().status(), orvane::ai::AI_STATUS_OK)
        << call->reply.header().error_message();
    testing::expect_unit_vector(call->reply);
  }
}

// With the text encoder unloaded after every request, each call that runs loads it once: the
// loads counted in the log are the calls that ran.
TEST(SemanticWaitsE2e, CallsWhoseClientsLeaveWhileTheyWaitAreNotRun) {
  const int hold_ms = env_int("ORVANE_E2E_PREPARE_HOLD_MS", 1500);
  const int calls = env_int("ORVANE_E2E_EMBED_CALLS", 200);
  const int list_bound_ms = env_int("ORVANE_E2E_LIST_BOUND_MS", 1000);
  // A run by hand pads each text (8 MiB: 8388608) to see the requests' bytes go with the calls.
  const auto padding = static_cast<std::size_t>(env_int("ORVANE_E2E_TEXT_PADDING", 0));
  constexpr int kStaying = 2;
  HeldPreparation held(hold_ms, calls + kStaying, {"--text-idle-unload-seconds", "0"});
  const std::size_t threads_at_start = thread_count(held.pid());

  grpc::CompletionQueue queue;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::unique_ptr<AsyncCall<semantic::EmbeddingResponse>>> all;
  for (int i = 0; i < calls + kStaying; ++i) {
    auto& call = *all.emplace_back(std::make_unique<AsyncCall<semantic::EmbeddingResponse>>());
    // The leaving calls give up well before the preparation ends.
    call.context.set_deadline(now + (i < calls ? milliseconds(hold_ms / 3)
                                               : milliseconds(hold_ms) + std::chrono::seconds(60)));
    call.reader = held.stub_for(i).AsyncEmbedText(&call.context, text_request(i, padding), &queue);
    call.reader->Finish(&call.reply, &call.status, &call);
  }
  std::this_thread::sleep_for(milliseconds(hold_ms / 3 - 100));  // just before they leave
  const long waiting_kib = resident_kib(held.pid());
  for (std::size_t finished = 0; finished < all.size(); ++finished) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
  }
  for (int i = 0; i < calls + kStaying; ++i) {
    const auto& call = *all[static_cast<std::size_t>(i)];
    if (i < calls) {
      EXPECT_EQ(call.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    } else {
      ASSERT_TRUE(call.status.ok()) << call.status.error_message();
      testing::expect_unit_vector(call.reply);
    }
  }
  std::this_thread::sleep_for(milliseconds(500));
  const long after_kib = resident_kib(held.pid());
  const std::size_t loads = text_encoder_loads(held.output());
  const std::size_t threads_after = thread_count(held.pid());
  const milliseconds list = held.list_profiles();
  const milliseconds start = held.start_session();
  std::printf(
      "%d calls left during a %d ms preparation, %d stayed: %zu text encoder loads; threads %zu "
      "at start, %zu after; ListModelProfiles %lld ms, StartSegmentationSession %lld ms; "
      "resident %ld KiB while they waited, %ld KiB after\n",
      calls, hold_ms, kStaying, loads, threads_at_start, threads_after,
      static_cast<long long>(list.count()), static_cast<long long>(start.count()), waiting_kib,
      after_kib);
  EXPECT_EQ(loads, static_cast<std::size_t>(kStaying)) << "a call whose client had left ran";
  EXPECT_LE(threads_after, threads_at_start + 32);
  EXPECT_LT(list, milliseconds(list_bound_ms));
  EXPECT_LT(start, milliseconds(list_bound_ms));
}

// Images queued to the full bound behind the held preparation, most of their clients gone: their
// places and pixels come back as they leave, so a new call is queued, not refused "image queue is
// full", and answered once the model is ready. ORVANE_E2E_IMAGE_SIDE sets the images' size.
TEST(SemanticWaitsE2e, ImagesWhoseClientsLeftGiveTheirPlacesBackAtOnce) {
  const int hold_ms = env_int("ORVANE_E2E_PREPARE_HOLD_MS", 4000);
  const auto side = static_cast<std::uint32_t>(env_int("ORVANE_E2E_IMAGE_SIDE", 32));
  constexpr int kImages = 1024;
  constexpr int kLeaving = 600;
  HeldPreparation held(hold_ms, kImages + 1);

  grpc::CompletionQueue queue;
  const auto now = std::chrono::system_clock::now();
  const auto leave_at = now + milliseconds(hold_ms / 3);
  const auto stay_until = now + milliseconds(hold_ms) + std::chrono::seconds(60);
  std::vector<std::unique_ptr<AsyncCall<semantic::EmbeddingResponse>>> calls;
  for (int i = 0; i < kImages; ++i) {
    auto& call = *calls.emplace_back(std::make_unique<AsyncCall<semantic::EmbeddingResponse>>());
    call.context.set_deadline(i < kLeaving ? leave_at : stay_until);
    call.reader = held.stub_for(i).AsyncEmbedImage(
        &call.context, testing::image_request(std::to_string(i), side), &queue);
    call.reader->Finish(&call.reply, &call.status, &call);
  }
  std::this_thread::sleep_until(leave_at - milliseconds(100));
  const long queued_kib = resident_kib(held.pid());
  std::this_thread::sleep_until(leave_at + milliseconds(300));
  const long departed_kib = resident_kib(held.pid());

  auto& late = *calls.emplace_back(std::make_unique<AsyncCall<semantic::EmbeddingResponse>>());
  late.context.set_deadline(stay_until);
  late.reader = held.stub_for(kImages).AsyncEmbedImage(
      &late.context, testing::image_request("late", side), &queue);
  late.reader->Finish(&late.reply, &late.status, &late);
  for (std::size_t finished = 0; finished < calls.size(); ++finished) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
  }
  std::printf(
      "%d images of %ux%u queued behind a %d ms preparation, %d of their clients gone: resident "
      "%ld KiB while queued, %ld KiB after they left; a later call: %s\n",
      kImages, side, side, hold_ms, kLeaving, queued_kib, departed_kib,
      late.status.ok() ? "answered" : late.status.error_message().c_str());
  ASSERT_TRUE(late.status.ok()) << late.status.error_message();
  EXPECT_EQ(late.reply.request_id(), "late");
  for (int i = 0; i < kImages; ++i) {
    const auto& call = *calls[static_cast<std::size_t>(i)];
    if (i < kLeaving) {
      EXPECT_EQ(call.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << i;
    } else {
      ASSERT_TRUE(call.status.ok()) << i << ": " << call.status.error_message();
      testing::expect_unit_vector(call.reply);
    }
  }
}

// Validations whose clients leave after 50 ms: their waits for a job slot leave the queue and
// their queued jobs are not run, so a fresh validation is answered at once, not after the
// flood's hashing.
TEST(SemanticWaitsE2e, AFreshValidationAnswersSoonAfterAFloodWhoseClientsLeft) {
  const int calls = env_int("ORVANE_E2E_VALIDATE_CALLS", 300);
  HeldPreparation held(0, calls);
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<AsyncCall<semantic::ModelManagerResponse>>> flood;
  const auto request = held.validate_request();
  for (int i = 0; i < calls; ++i) {
    auto& call = *flood.emplace_back(std::make_unique<AsyncCall<semantic::ModelManagerResponse>>());
    call.context.set_deadline(std::chrono::system_clock::now() + milliseconds(50));
    call.reader = held.manager_for(i).AsyncValidateModel(&call.context, request, &queue);
    call.reader->Finish(&call.reply, &call.status, &call);
  }
  int left = 0;
  for (int finished = 0; finished < calls; ++finished) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    auto* call = static_cast<AsyncCall<semantic::ModelManagerResponse>*>(tag);
    if (call->status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) ++left;
  }
  const milliseconds fresh = held.validate();
  ::testing::Test::RecordProperty("validate_calls", calls);
  ::testing::Test::RecordProperty("fresh_validate_ms", static_cast<int>(fresh.count()));
  std::printf(
      "%d ValidateModel calls with a 50 ms deadline (%d left unanswered): a fresh one "
      "answered in %lld ms\n",
      calls, left, static_cast<long long>(fresh.count()));
  EXPECT_LT(fresh, milliseconds(2000));
}

}  // namespace
}  // namespace orvane::cortex
