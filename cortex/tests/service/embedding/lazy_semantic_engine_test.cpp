/*
 * Drives a semantic engine that puts off preparing its model until first use, and the builder that
 * prepares one at once. Before preparation, questions are answered from a placeholder filled from
 * the profile catalogue; the first embed_text or awaited prepare runs the factory, and later calls
 * go to its result. A factory that throws leaves an unavailable engine holding the reason, so that
 * outcome is final too. The tests pass in factories that count their runs, sleep, block on a
 * future or throw, and read the captured log beside the answers.
 */
#include "service/embedding/lazy_semantic_engine.h"

#include "service/embedding/model_profiles.h"
#include "tests/support/busy_threads.h"
#include "tests/support/counting_engine.h"
#include "tests/support/log_capture.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <barrier>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::cortex::service::embedding {
namespace {

// The revision differs from the catalogue's, so a test can tell whether a value came from the
// profile or from the configuration.
config::SemanticEngineConfig with_model(std::string id) {
  config::SemanticEngineConfig c;
  c.model_id = std::move(id);
  c.revision = "0123456789abcdef0123456789abcdef01234567";
  c.model_root = "/models/root";
  return c;
}

TEST(ModelInfoFromProfile, AProfileByRepositoryIdGivesTheProfilesValues) {
  const SemanticModelProfile& profile = MODEL_PROFILES[1];
  // The lookup is by repository id here, not by profile id. The configured revision gives way to
  // the profile's, while model_root still comes from the configuration because a profile does not
  // know where it is installed.
  const auto info = model_info_from_profile(with_model(std::string(profile.repo_id)),
                                            MODEL_PROFILES, "not prepared");
  EXPECT_EQ(info.profile_id, profile.profile_id);
  EXPECT_EQ(info.model_id, profile.repo_id);
  EXPECT_EQ(info.revision, profile.revision);
  EXPECT_EQ(info.engine_profile_id, profile.engine_profile_id);
  EXPECT_EQ(info.language, "multilingual");
  EXPECT_EQ(info.embedding_dimension, profile.embedding_dimension);
  EXPECT_EQ(info.native_embedding_dimension, profile.native_embedding_dimension);
  EXPECT_EQ(info.image_size, profile.image_size);
  EXPECT_EQ(info.embedding_transform, profile.embedding_transform);
  EXPECT_EQ(info.provider, "not prepared");
  EXPECT_EQ(info.model_root, "/models/root");
  EXPECT_EQ(info.prototype_config_hash, "");
}

TEST(ModelInfoFromProfile, AnUnknownIdKeepsTheConfiguredValues) {
  const auto info =
      model_info_from_profile(with_model("my/custom-model"), MODEL_PROFILES, "unavailable");
  EXPECT_EQ(info.profile_id, "my/custom-model");
  EXPECT_EQ(info.model_id, "my/custom-model");
  EXPECT_EQ(info.revision, "0123456789abcdef0123456789abcdef01234567");
  // Fields that only a profile could supply stay empty or zero, except the two dimensions, which
  // fall back to 512.
  EXPECT_EQ(info.engine_profile_id, "");
  EXPECT_EQ(info.language, "");
  EXPECT_EQ(info.embedding_dimension, 512u);
  EXPECT_EQ(info.native_embedding_dimension, 512u);
  EXPECT_EQ(info.image_size, 0u);
  EXPECT_EQ(info.provider, "unavailable");
}

TEST(LazySemanticEngine, AnswersFromThePlaceholderWithoutPreparing) {
  std::atomic<int> built{0};
  LazySemanticEngine engine(with_model("mobileclip2-s2-en"), MODEL_PROFILES, [&] {
    ++built;
    return std::make_shared<testing::CountingEngine>();
  });
  EXPECT_FALSE(engine.is_prepared());
  // The profile id given in the configuration is already resolved to the repository id, which
  // needs only the catalogue and not the model.
  EXPECT_EQ(engine.model_name(), "orvane-community/mobileclip2-onnx:s2");
  EXPECT_EQ(engine.model_id(), "orvane-community/mobileclip2-onnx:s2");
  EXPECT_EQ(engine.model_info().provider, "not prepared");
  EXPECT_TRUE(engine.encoder_residency().empty());
  // Unloading has nothing to do before preparation. Were it passed on to the real engine, a
  // periodic idle sweep would load the very model it is meant to free.
  engine.unload_idle_encoders();
  EXPECT_EQ(built, 0) << "a non-forcing operation prepared the model";
}

TEST(LazySemanticEngine, ConcurrentFirstUsesPrepareOnceAndLogOnce) {
  logging::LogCapture capture;
  std::atomic<int> built{0};
  auto inner = std::make_shared<testing::CountingEngine>();
  LazySemanticEngine engine(with_model("mobileclip2-s2-en"), MODEL_PROFILES, [&] {
    ++built;
    // The sleep keeps the first preparation open long enough for the other three callers to arrive
    // while it is still running, which is the case that could build the engine twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return inner;
  });
  constexpr int kCallers = 4;
  // The barrier lets the four threads go together; without it the first could finish preparing
  // before the last was even created.
  std::barrier start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(engine.embed_text("a cat").ok());
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(engine.is_prepared());
  EXPECT_EQ(engine.model_id(), "counting");
  engine.unload_idle_encoders();
  // The same call had no effect on the placeholder; now the count on the inner engine shows that
  // it is forwarded.
  EXPECT_EQ(inner->unloads, 1) << "after preparation the unload goes to the prepared engine";
  EXPECT_EQ(engine.encoder_residency().size(), 1u);

  const auto events = capture.events_for("orvane_cortex::service::lazy_semantic_engine");
  // Callers that waited for the preparation must not log it again, so four calls leave one event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, spdlog::level::info);
  EXPECT_TRUE(events[0].message.starts_with(
      "prepared semantic model profile mobileclip2-s2-en on first use in "))
      << events[0].message;
  EXPECT_TRUE(events[0].message.ends_with(" ms")) << events[0].message;
}

// Many first calls await one preparation that runs as one pool job: no waiter holds a thread,
// a waiter that gives up leaves the wait, and the others complete once it is done.
TEST(LazySemanticEngine, FirstCallsAwaitOneSharedPreparationWithoutThreads) {
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 2}};
  std::atomic<int> built{0};
  std::promise<void> release;
  // The factory blocks on this future, so the test decides when preparation ends and can look at
  // the waiters before that.
  auto released = release.get_future().share();
  auto engine =
      std::make_shared<LazySemanticEngine>(with_model("mobileclip2-s2-en"), MODEL_PROFILES, [&] {
        ++built;
        released.wait();
        return std::make_shared<testing::CountingEngine>();
      });
  constexpr int kCallers = 100;
  std::vector<std::future<void>> callers;
  for (int i = 0; i < kCallers; ++i) {
    // use_future stores an exception thrown by the coroutine, and get() further down throws it
    // again in the test.
    callers.push_back(asio::co_spawn(runtime.executor(), engine->prepare(runtime.blocking_pool()),
                                     asio::use_future));
  }
  asio::cancellation_signal leave;
  std::promise<std::exception_ptr> left;
  asio::co_spawn(runtime.executor(), engine->prepare(runtime.blocking_pool()),
                 asio::bind_cancellation_slot(leave.slot(), [&left](std::exception_ptr failure) {
                   left.set_value(failure);
                 }));
  // Gives the spawned coroutines time to reach their wait; a count taken sooner could miss pool
  // jobs that they were about to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto& pool = runtime.blocking_pool();
  // There are 101 waiters by now. If each blocked in the pool, the count would be far above the
  // one thread that runs the factory.
  EXPECT_EQ(testing::busy_threads_settled(pool, 1), 1U) << "only the preparation holds a thread";
  EXPECT_EQ(callers.front().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  asio::post(runtime.executor(), [&leave] { leave.emit(asio::cancellation_type::all); });
  auto gave_up = left.get_future();
  ASSERT_EQ(gave_up.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(gave_up.get() != nullptr) << "a waiter that gave up completed as if prepared";
  // The factory is still blocked on release, so one waiter leaving has neither ended the shared
  // preparation nor marked it as done.
  EXPECT_FALSE(engine->is_prepared());

  release.set_value();
  for (auto& caller : callers) {
    // The bounded wait comes before get(), so a waiter that was never woken fails the test instead
    // of hanging it.
    ASSERT_EQ(caller.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    caller.get();
  }
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(engine->is_prepared());
  EXPECT_EQ(engine->model_id(), "counting");
}

TEST(LazySemanticEngine, APreparationThatThrowsIsFinalAndRunsOnce) {
  logging::LogCapture capture;
  int built = 0;
  // The lambda needs its written return type: a body that only throws would be deduced as void and
  // would not fit the factory's signature.
  LazySemanticEngine engine(with_model("mobileclip2-s2-en"), MODEL_PROFILES,
                            [&]() -> std::shared_ptr<SemanticEngine> {
                              ++built;
                              throw std::runtime_error("session creation failed");
                            });
  for (int call = 0; call < 3; ++call) {
    auto result = engine.embed_text("a cat");
    ASSERT_FALSE(result.ok());
    // A call puts "semantic model is unavailable: " before the reason, while unavailable_reason()
    // below gives the bare exception text.
    EXPECT_EQ(result.error().message, "semantic model is unavailable: session creation failed");
  }
  EXPECT_EQ(built, 1) << "a preparation that threw was run again";
  // Being prepared means that the attempt is over, not that it worked; is_available() tells the
  // two apart.
  EXPECT_TRUE(engine.is_prepared());
  EXPECT_FALSE(engine.is_available());
  EXPECT_EQ(engine.model_info().provider, "unavailable");
  EXPECT_EQ(engine.unavailable_reason(), "session creation failed");
  EXPECT_TRUE(capture.contains(
      "orvane_cortex::service::inference",
      "semantic inference model is unavailable; model-manager RPCs remain available: "
      "session creation failed"));
}

TEST(BuildSemanticEngine, FallsBackToAnUnavailableEngineCarryingTheReason) {
  auto failing = [](const config::SemanticEngineConfig&, const config::EncoderResidencyConfig&,
                    ProfileCatalogue) -> base::Result<std::shared_ptr<SemanticEngine>> {
    return base::make_error("model file missing: text.onnx");
  };
  auto succeeding = [](const config::SemanticEngineConfig&, const config::EncoderResidencyConfig&,
                       ProfileCatalogue) -> base::Result<std::shared_ptr<SemanticEngine>> {
    return std::shared_ptr<SemanticEngine>(std::make_shared<testing::CountingEngine>());
  };
  // A row pairs a configured id with a preparer. The first two use the one that succeeds, so their
  // reasons can only come from the profile checks made on the id. The third passes those checks
  // and carries the preparer's own error message through unchanged.
  struct Case {
    std::string model_id;
    EnginePreparer prepare;
    std::string reason;  // empty: the prepared engine comes back
  };
  const Case cases[] = {
      {"no/such-model", succeeding, "unknown semantic model profile no/such-model"},
      {"siglip2-base-256-coreml-macos", succeeding,
       "semantic model profile siglip2-base-256-coreml-macos uses native_coreml inference, which "
       "is not supported on Windows"},
      {"mobileclip2-s2-en", failing, "model file missing: text.onnx"},
      {"mobileclip2-s2-en", succeeding, ""},
  };
  for (const auto& c : cases) {
    // Each row gets its own capture, so a message logged for an earlier row cannot satisfy the
    // check for this one.
    logging::LogCapture capture;
    auto engine = build_semantic_engine(with_model(c.model_id), config::residency_defaults(),
                                        MODEL_PROFILES, c.prepare);
    if (c.reason.empty()) {
      EXPECT_TRUE(engine->is_available()) << c.model_id;
      EXPECT_TRUE(capture.events_for("orvane_cortex::service::inference").empty());
      continue;
    }
    EXPECT_TRUE(engine->is_prepared());
    EXPECT_FALSE(engine->is_available());
    EXPECT_EQ(engine->unavailable_reason(), c.reason);
    EXPECT_EQ(engine->model_info().provider, "unavailable");
    EXPECT_TRUE(capture.contains(
        "orvane_cortex::service::inference",
        "semantic inference model is unavailable; model-manager RPCs remain available: " +
            c.reason))
        << c.model_id;
  }
}

}  // namespace
}  // namespace orvane::cortex::service::embedding
