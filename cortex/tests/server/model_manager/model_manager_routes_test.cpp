// The model manager's routes over the real router: each call is a job on the blocking pool, and
// a job that fails is logged with the method's name at the service's target.

#include "server/model_manager/model_manager_routes.h"
#include "orvane/testing/temp_dir.h"
#include "runtime/runtime.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/tiny_catalogue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::server::model_manager {
namespace {

using orvane::testing::expect_status;
using orvane::testing::InProcessServer;
using orvane::testing::TempDir;

constexpr std::string_view kTarget = "orvane_cortex::server::model_manager";
constexpr std::size_t kSlotsPerMethod = 2;

std::shared_ptr<RouteTable> routes_on(runtime::BlockingPool& pool, runtime::Runtime& runtime,
                                      const std::filesystem::path& root) {
  auto server = std::make_shared<const ModelManagerServer>(root, "", testing::kTinyCatalogue);
  auto routes = std::make_shared<RouteTable>();
  routes->mount(model_manager_routes(std::move(server), pool, runtime.executor()));
  return routes;
}

TEST(ModelManagerRoutes, AJobThatNeverRunsIsLoggedWithItsMethod) {
  TempDir dir;
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  runtime::BlockingPool closed{1};
  closed.shutdown();
  InProcessServer working{routes_on(runtime.blocking_pool(), runtime, dir.path())};
  InProcessServer stopped{routes_on(closed, runtime, dir.path())};

  for (const std::string method :
       {"ListModelProfiles", "ListInstalledModels", "ValidateModel", "DeleteModel"}) {
    SCOPED_TRACE(method);
    const std::string path = "/semantic.ModelManagerService/" + method;
    logging::LogCapture capture;
    EXPECT_TRUE(working.call(path, {""}).status.ok());
    EXPECT_TRUE(capture.events_for(kTarget).empty()) << "an answered call logs nothing";

    expect_status(stopped.call(path, {""}), grpc::StatusCode::INTERNAL, "internal error");
    const auto events = capture.events_for(kTarget);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_EQ(events[0].message, "blocking job failed method=" + method +
                                     " error=blocking job cancelled: the pool shut down");
  }
}

// A burst of calls starts pool threads for one method's slots, not for each call, and every
// call is answered.
TEST(ModelManagerRoutes, ABurstOfCallsTakesOnlyItsMethodsSlotsOfThePool) {
  TempDir dir;
  testing::install_tiny_model(dir.path() / "tiny-en");
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  runtime::BlockingPool pool;
  InProcessServer server{routes_on(pool, runtime, dir.path())};
  semantic::ValidateModelRequest request;
  request.set_profile_id("tiny-en");
  request.set_model_root(dir.path().string());
  const std::string bytes = request.SerializeAsString();

  std::vector<std::future<orvane::testing::RawReply>> replies;
  for (int i = 0; i < 48; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      return server.call("/semantic.ModelManagerService/ValidateModel", {bytes});
    }));
  }
  for (auto& reply : replies) {
    const auto answered = reply.get();
    ASSERT_TRUE(answered.status.ok()) << answered.status.error_message();
    semantic::ModelManagerResponse response;
    ASSERT_EQ(answered.messages.size(), 1u);
    ASSERT_TRUE(response.ParseFromString(answered.messages[0]));
    EXPECT_TRUE(response.ok()) << response.error();
  }
  // Pool threads stay a while after their jobs, so this is the most there were: the two slots'
  // jobs, and threads that had handed their result back but were not yet idle when a slot's
  // next job came (without the slots, one per call).
  EXPECT_LE(pool.thread_count(), 8u);
  EXPECT_GE(pool.thread_count(), 1u);
}

// Calls whose clients leave while they wait for a slot leave its queue, and the jobs of those
// that held a slot but found no pool thread are not run once one comes free: the model they
// would have deleted is still there, and a fresh call is answered at once.
TEST(ModelManagerRoutes, CallsWhoseClientsLeaveAreDroppedBeforeTheirJobsRun) {
  TempDir dir;
  testing::install_tiny_model(dir.path() / "tiny-en");
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2}};
  runtime::BlockingPool pool{1};
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.submit([released](bool) { released.wait(); });  // the pool's one thread is busy
  InProcessServer server{routes_on(pool, runtime, dir.path())};
  semantic::DeleteModelRequest request;
  request.set_profile_id("tiny-en");
  request.set_model_root(dir.path().string());
  const std::string bytes = request.SerializeAsString();
  const std::string path = "/semantic.ModelManagerService/DeleteModel";
  logging::LogCapture capture;

  std::vector<std::future<orvane::testing::RawReply>> leaving;
  for (int i = 0; i < 16; ++i) {
    leaving.push_back(std::async(std::launch::async, [&] {
      return server.call(path, {bytes}, std::chrono::milliseconds(200));
    }));
  }
  for (auto& reply : leaving) {
    EXPECT_EQ(reply.get().status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  EXPECT_EQ(pool.queued_count(), kSlotsPerMethod) << "the slots' holders wait for the pool";
  // The client learns of its deadline on its own clock; the server's cancel of the call may
  // come a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.set_value();

  const auto started = std::chrono::steady_clock::now();
  const auto listed = server.call("/semantic.ModelManagerService/ListInstalledModels", {""},
                                  std::chrono::seconds(5));
  EXPECT_TRUE(listed.status.ok()) << listed.status.error_message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tiny-en" / "config.json"))
      << "a job whose call had ended was run";
  EXPECT_TRUE(capture.events_for(kTarget).empty()) << "a dropped job was logged as a failure";
}

}  // namespace
}  // namespace orvane::cortex::server::model_manager
