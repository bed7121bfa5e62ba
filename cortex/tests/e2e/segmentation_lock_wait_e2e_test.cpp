// Status calls that arrive while a segmentation load holds the model set, through the real
// program (its test build that holds each load): they wait without threads, the rest of the
// service keeps answering at once, and each reports what the load left once it ends.
//
// CTest runs a short hold and a few hundred calls; ORVANE_E2E_LOAD_HOLD_MS and
// ORVANE_E2E_STATUS_CALLS make it the full-size run (10 s, 1,000 calls) by hand, with
// ORVANE_E2E_LIST_BOUND_MS=100. The figures are recorded as test properties.

#include "segmentation.grpc.pb.h"
#include "semantic.grpc.pb.h"
#include "tests/e2e/process_threads.h"
#include "tests/service/segmentation/segmentation_test_support.h"
#include "tests/support/service_process.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex {
namespace {

namespace ai = orvane::ai;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using testing::AsyncCall;
using testing::env_int;
using testing::kCallsPerConnection;
using testing::own_connection;
using testing::thread_count;

TEST(SegmentationLockWaitE2e, StatusCallsDuringAHeldLoadHoldNoThreads) {
  const int hold_ms = env_int("ORVANE_E2E_LOAD_HOLD_MS", 2500);
  const int calls = env_int("ORVANE_E2E_STATUS_CALLS", 300);
  // The full-size run by hand sets 100. Under a parallel test run on two cores one listing can
  // take longer than that, but one stuck behind the held load would take the whole hold.
  const int list_bound_ms = env_int("ORVANE_E2E_LIST_BOUND_MS", 1000);
  testing::ServiceProcess service({.binary = ORVANE_HOLDLOAD_BINARY,
                                   .args = {},
                                   .env = {{"ORVANE_TEST_LOAD_HOLD_MS", std::to_string(hold_ms)}}});
  auto segmentation = ai::SegmentationService::NewStub(service.channel());
  auto manager = semantic::ModelManagerService::NewStub(own_connection(service.address(), -1));
  std::vector<std::unique_ptr<ai::SegmentationService::Stub>> status_stubs;
  for (int i = 0; i * kCallsPerConnection < calls; ++i) {
    status_stubs.push_back(ai::SegmentationService::NewStub(own_connection(service.address(), i)));
    grpc::ClientContext context;
    ai::GetSegmentationStatusResponse reply;
    ASSERT_TRUE(status_stubs.back()->GetSegmentationStatus(&context, {}, &reply).ok());
  }
  const fs::path models = service::segmentation::testing::model_set("complete");

  auto list_profiles = [&] {
    return testing::timed_list_profiles(*manager, service.scratch().string());
  };
  // Warm the connection and the handlers up before the count that later ones are held to.
  list_profiles();
  {
    grpc::ClientContext context;
    ai::GetSegmentationStatusResponse reply;
    ASSERT_TRUE(segmentation->GetSegmentationStatus(&context, {}, &reply).ok());
    EXPECT_FALSE(reply.loaded());
  }
  const pid_t pid = service.child().pid();
  const std::size_t threads_at_start = thread_count(pid);

  grpc::CompletionQueue queue;
  const auto deadline =
      std::chrono::system_clock::now() + milliseconds(hold_ms) + std::chrono::seconds(60);
  AsyncCall<ai::LoadSegmentationModelsResponse> load;
  ai::LoadSegmentationModelsRequest load_request;
  load_request.set_model_directory(models.string());
  load_request.set_device("cpu");
  load.context.set_deadline(deadline);
  const auto load_sent = Clock::now();
  load.reader = segmentation->AsyncLoadSegmentationModels(&load.context, load_request, &queue);
  load.reader->Finish(&load.reply, &load.status, &load);
  std::this_thread::sleep_for(milliseconds(300));  // the load holds the model set by now

  std::vector<std::unique_ptr<AsyncCall<ai::GetSegmentationStatusResponse>>> statuses;
  for (int i = 0; i < calls; ++i) {
    auto call = std::make_unique<AsyncCall<ai::GetSegmentationStatusResponse>>();
    call->context.set_deadline(deadline);
    auto& stub = *status_stubs[static_cast<std::size_t>(i / kCallsPerConnection)];
    call->reader =
        stub.AsyncGetSegmentationStatus(&call->context, ai::GetSegmentationStatusRequest(), &queue);
    call->reader->Finish(&call->reply, &call->status, call.get());
    statuses.push_back(std::move(call));
  }

  // While the load holds the model set: the threads, and the other services' answers.
  std::size_t peak = threads_at_start;
  milliseconds slowest_list{0};
  int lists = 0;
  while (Clock::now() < load_sent + milliseconds(hold_ms - 200)) {
    peak = std::max(peak, thread_count(pid));
    slowest_list = std::max(slowest_list, list_profiles());
    ++lists;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GT(lists, 0);

  // Once the load reads the models, ONNX Runtime starts the sessions' own threads: those
  // belong to the loaded models, not to the waiting calls, and are reported apart.
  std::size_t finished = 0;
  bool load_finished = false;
  while (finished < statuses.size() + 1) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    ASSERT_TRUE(ok);
    if (tag == &load) load_finished = true;
    ++finished;
  }
  const std::size_t threads_after = thread_count(pid);
  const auto load_took = std::chrono::duration_cast<milliseconds>(Clock::now() - load_sent);
  EXPECT_TRUE(load_finished);

  ::testing::Test::RecordProperty("status_calls", calls);
  ::testing::Test::RecordProperty("hold_ms", hold_ms);
  ::testing::Test::RecordProperty("threads_at_start", static_cast<int>(threads_at_start));
  ::testing::Test::RecordProperty("threads_peak_during_hold", static_cast<int>(peak));
  ::testing::Test::RecordProperty("threads_after_load", static_cast<int>(threads_after));
  ::testing::Test::RecordProperty("slowest_list_profiles_ms",
                                  static_cast<int>(slowest_list.count()));
  ::testing::Test::RecordProperty("load_ms", static_cast<int>(load_took.count()));
  std::printf(
      "%d status calls during a %d ms load: threads %zu at start, %zu at most during "
      "the hold, %zu with the models loaded; slowest ListModelProfiles %lld ms over %d "
      "calls; load answered after %lld ms\n",
      calls, hold_ms, threads_at_start, peak, threads_after,
      static_cast<long long>(slowest_list.count()), lists,
      static_cast<long long>(load_took.count()));

  EXPECT_LE(peak, threads_at_start + 32);
  EXPECT_LT(slowest_list, milliseconds(list_bound_ms));
  ASSERT_TRUE(load.status.ok()) << load.status.error_message();
  EXPECT_EQ(load.reply.header().status(), ai::AI_STATUS_OK) << load.reply.header().error_message();
  EXPECT_GE(load_took, milliseconds(hold_ms));
  int answered_loaded = 0;
  for (const auto& call : statuses) {
    ASSERT_TRUE(call->status.ok()) << call->status.error_message();
    EXPECT_EQ(call->reply.header().status(), ai::AI_STATUS_OK);
    // Sent while the load held the model set: each waited for it and saw what it left.
    if (call->reply.loaded() && call->reply.models_size() == 5 &&
        call->reply.model_directory() == models.string()) {
      ++answered_loaded;
    }
  }
  EXPECT_EQ(answered_loaded, calls);
}

// Loads whose clients leave while they wait behind a held load are dropped: the load that
// holds the model set finishes, the rest never run, a fresh call is answered within 2 s of
// their departure, and the session made before them is still there.
TEST(SegmentationLockWaitE2e, LoadsWhoseClientsLeaveWhileTheyWaitAreDropped) {
  const int hold_ms = env_int("ORVANE_E2E_LOAD_HOLD_MS", 1000);
  const int loads = env_int("ORVANE_E2E_FLOOD_LOADS", 10);
  testing::ServiceProcess service({.binary = ORVANE_HOLDLOAD_BINARY,
                                   .args = {},
                                   .env = {{"ORVANE_TEST_LOAD_HOLD_MS", std::to_string(hold_ms)}}});
  auto segmentation = ai::SegmentationService::NewStub(service.channel());
  const fs::path first = service::segmentation::testing::model_set("complete");
  const fs::path second = service.scratch() / "second-set";
  fs::copy(first, second, fs::copy_options::recursive);
  auto load_request = [](const fs::path& directory) {
    ai::LoadSegmentationModelsRequest request;
    request.set_model_directory(directory.string());
    request.set_device("cpu");
    return request;
  };
  {
    grpc::ClientContext context;
    ai::LoadSegmentationModelsResponse reply;
    ASSERT_TRUE(segmentation->LoadSegmentationModels(&context, load_request(first), &reply).ok());
    ASSERT_EQ(reply.header().status(), ai::AI_STATUS_OK) << reply.header().error_message();
  }
  std::string session;
  {
    grpc::ClientContext context;
    ai::StartSegmentationSessionRequest request;
    request.set_width(64);
    request.set_height(64);
    request.set_rgb8_pixels(std::string(64 * 64 * 3, '\x50'));
    ai::StartSegmentationSessionResponse reply;
    ASSERT_TRUE(segmentation->StartSegmentationSession(&context, request, &reply).ok());
    ASSERT_EQ(reply.header().status(), ai::AI_STATUS_OK) << reply.header().error_message();
    session = reply.session_id();
  }

  // A reload of the same set holds the model set (it changes nothing once its hold is over);
  // the flood, alternating the two sets, waits behind it.
  grpc::CompletionQueue queue;
  AsyncCall<ai::LoadSegmentationModelsResponse> holding;
  holding.context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  holding.reader =
      segmentation->AsyncLoadSegmentationModels(&holding.context, load_request(first), &queue);
  holding.reader->Finish(&holding.reply, &holding.status, &holding);
  std::this_thread::sleep_for(milliseconds(300));
  std::vector<std::unique_ptr<AsyncCall<ai::LoadSegmentationModelsResponse>>> flood;
  for (int i = 0; i < loads; ++i) {
    auto& call =
        *flood.emplace_back(std::make_unique<AsyncCall<ai::LoadSegmentationModelsResponse>>());
    call.context.set_deadline(std::chrono::system_clock::now() + milliseconds(200));
    call.reader = segmentation->AsyncLoadSegmentationModels(
        &call.context, load_request(i % 2 == 0 ? second : first), &queue);
    call.reader->Finish(&call.reply, &call.status, &call);
  }
  int left = 0;
  for (int finished = 0; finished < loads; ++finished) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    ASSERT_NE(tag, &holding) << "the holding load ended before the flood";
    auto* call = static_cast<AsyncCall<ai::LoadSegmentationModelsResponse>*>(tag);
    if (call->status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) ++left;
  }
  const auto departed = Clock::now();
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ai::GetSegmentationStatusResponse status;
  ASSERT_TRUE(segmentation->GetSegmentationStatus(&context, {}, &status).ok());
  const auto answered = std::chrono::duration_cast<milliseconds>(Clock::now() - departed);
  ::testing::Test::RecordProperty("flood_loads", loads);
  ::testing::Test::RecordProperty("status_after_departure_ms", static_cast<int>(answered.count()));
  std::printf(
      "%d loads with a 0.2 s deadline behind a %d ms hold (%d left unanswered): status "
      "answered %lld ms after their clients left\n",
      loads, hold_ms, left, static_cast<long long>(answered.count()));
  EXPECT_EQ(left, loads);
  EXPECT_LT(answered, milliseconds(2000));
  EXPECT_TRUE(status.loaded());
  EXPECT_EQ(status.model_directory(), first.string());
  EXPECT_EQ(status.session_count(), 1u) << "a dropped load ran and ended the session";
  {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    EXPECT_EQ(tag, &holding);
    ASSERT_TRUE(holding.status.ok()) << holding.status.error_message();
  }

  grpc::ClientContext end_context;
  ai::EndSegmentationSessionRequest end;
  end.set_session_id(session);
  ai::EndSegmentationSessionResponse ended;
  ASSERT_TRUE(segmentation->EndSegmentationSession(&end_context, end, &ended).ok());
  EXPECT_TRUE(ended.ended());
}

}  // namespace
}  // namespace orvane::cortex
