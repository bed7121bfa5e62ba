// The lazily prepared engine with the CLIP engine behind it: nothing is looked at before the
// first embedding, one preparation however many threads ask, and the fallback when the
// CLIP engine cannot be prepared.

#include "service/embedding/lazy_semantic_engine.h"
#include "service/clip/ort_clip.h"
#include "tests/support/clip_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace orvane::cortex::service::clip {
namespace {

using testing::InstalledClipModel;

// Drives LazySemanticEngine with factories that prepare the CLIP engine, and checks it through the
// state it reports and the log events it leaves. Building the engine only stores the factory; the
// first call that needs a real engine runs it, and later calls use what it returned. The log shows
// how often and in what order this happened, so each test that reads events sets up its LogCapture
// before it builds the engine. The last test calls the preparation function directly, without the
// lazy wrapper.
constexpr std::string_view kLazyTarget = "orvane_cortex::service::lazy_semantic_engine";
constexpr std::string_view kInferenceTarget = "orvane_cortex::service::inference";

// The factory of the service, with the test catalogue in place of the built-in one.
embedding::LazySemanticEngine lazy_clip_engine(const InstalledClipModel& model) {
  // The lambda holds the model by reference and runs only later, so the model must outlive the
  // engine; the tests declare it first.
  return embedding::LazySemanticEngine(model.config(), model.catalogue(), [&model] {
    auto engine =
        prepare_ort_clip_engine(model.config(), InstalledClipModel::residency(), model.catalogue());
    // The factory returns a bare pointer and has no room for an error, so a failed result leaves
    // it as an exception.
    if (!engine) throw std::runtime_error(engine.error().message);
    return std::shared_ptr<embedding::SemanticEngine>(std::move(engine).value());
  });
}

std::vector<logging::LogEvent> engine_events(const logging::LogCapture& log) {
  std::vector<logging::LogEvent> out;
  for (const auto& e : log.events()) {
    // Only these three targets are kept, in the order logged, so that lines from elsewhere cannot
    // upset the counts and positions the tests check.
    if (e.target == kLazyTarget || e.target == kInferenceTarget || e.target == kOrtClipTarget) {
      out.push_back(e);
    }
  }
  return out;
}

TEST(LazyClipEngine, LooksAtNothingBeforeTheFirstEmbedding) {
  InstalledClipModel model(testing::mobileclip_spec());
  // The model root is out of the way until the first embedding: any earlier look at it
  // would make the preparation fail.
  const auto hidden = model.root().string() + ".hidden";
  std::filesystem::rename(model.root(), hidden);
  logging::LogCapture log;
  auto engine = lazy_clip_engine(model);
  EXPECT_FALSE(engine.is_prepared());
  EXPECT_EQ(engine.model_info().provider, "not prepared");
  // Neither unloading nor asking for residency may start the preparation: with the root renamed it
  // would fail, and is_prepared or the log would tell.
  engine.unload_idle_encoders();
  EXPECT_TRUE(engine.encoder_residency().empty());
  EXPECT_FALSE(engine.is_prepared());
  EXPECT_TRUE(engine_events(log).empty());

  // The root must be back before the next call, as that is the one that prepares the engine.
  std::filesystem::rename(hidden, model.root());
  auto row = engine.embed_text("a photo of a cat");
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_TRUE(engine.is_prepared());
  EXPECT_TRUE(engine.is_available());
  EXPECT_EQ(engine.model_info().provider, "cpu");
  EXPECT_EQ(engine.model_name(), "tiny/mobileclip:s2");
  EXPECT_EQ(engine.encoder_residency().size(), 2u);
  const auto events = engine_events(log);
  ASSERT_EQ(events.size(), 2u);
  // The CLIP engine logs while the factory runs and the wrapper once it has returned, hence this
  // order.
  EXPECT_EQ(events[0].target, kOrtClipTarget);
  EXPECT_EQ(events[1].target, kLazyTarget);
  // The duration differs from run to run, so the message is matched by a pattern, which
  // regex_match applies to the whole text.
  EXPECT_TRUE(std::regex_match(
      events[1].message,
      std::regex("prepared semantic model profile tiny-mobileclip on first use in \\d+ ms")))
      << events[1].message;
}

TEST(LazyClipEngine, ConcurrentFirstCallsPrepareOnce) {
  InstalledClipModel model(testing::mobileclip_spec());
  logging::LogCapture log;
  auto engine = lazy_clip_engine(model);
  // Each slot starts as an error, so one that its thread never filled fails the check below. The
  // vector keeps its size and each thread writes its own slot, so the writes need no lock.
  std::vector<base::Result<embedding::Embedding>> results(4, base::make_error("not run"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      results[i] = i % 2 ? engine.embed_text("a photo of a cat")
                         : engine.embed_image(testing::solid_image(300, 200, 9));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message;
  // Odd slots hold the text and even ones the image, so each pair comes from the same input and
  // must be equal whichever thread prepared the engine.
  EXPECT_EQ(*results[1], *results[3]);
  EXPECT_EQ(*results[0], *results[2]);
  // A second preparation would leave a second event under each target.
  EXPECT_EQ(log.events_for(kLazyTarget).size(), 1u);
  EXPECT_EQ(log.events_for(kOrtClipTarget).size(), 1u);
}

TEST(LazyClipEngine, AFailedPreparationFallsBackWithAWarning) {
  config::SemanticEngineConfig config;
  config.model_id = "mobileclip2-s2-en";
  config.model_root = "/nonexistent/models";
  const auto residency = InstalledClipModel::residency();
  logging::LogCapture log;
  // This factory goes through build_semantic_engine, which turns a failed preparation into a
  // fallback engine instead of an error. It refers to config and residency, which are therefore
  // declared before the engine.
  embedding::LazySemanticEngine engine(config, embedding::MODEL_PROFILES, [&] {
    return embedding::build_semantic_engine(config, residency, embedding::MODEL_PROFILES,
                                            prepare_clip_semantic_engine);
  });
  const std::string reason = "missing model root directory: /nonexistent/models";
  EXPECT_FALSE(engine.is_available());
  // No embedding has been asked for yet and the reason is already known, so asking about
  // availability prepares the engine, unlike model_info in the first test.
  EXPECT_EQ(engine.unavailable_reason(), reason);
  EXPECT_EQ(engine.embed_text("a cat").error().message, "semantic model is unavailable: " + reason);
  EXPECT_EQ(engine.model_info().provider, "unavailable");
  EXPECT_EQ(engine.model_info().profile_id, "mobileclip2-s2-en");

  const auto events = engine_events(log);
  // Several calls were made and still there is one warning and one event of the wrapper: the
  // fallback is kept, and the failed preparation is not tried again.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, kInferenceTarget);
  EXPECT_EQ(events[0].level, spdlog::level::warn);
  EXPECT_EQ(
      events[0].message,
      "semantic inference model is unavailable; model-manager RPCs remain available: " + reason);
  EXPECT_EQ(events[1].target, kLazyTarget);
}

TEST(PrepareClipSemanticEngine, LooksTheModelUpInTheCatalogueItIsGiven) {
  InstalledClipModel model(testing::mobileclip_spec());
  // Both calls pass the same config and residency, so only the catalogue can decide between the
  // refusal here and the success below.
  auto unknown = prepare_clip_semantic_engine(model.config(), InstalledClipModel::residency(),
                                              embedding::MODEL_PROFILES);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown semantic model profile tiny-mobileclip");
  auto prepared = prepare_clip_semantic_engine(model.config(), InstalledClipModel::residency(),
                                               model.catalogue());
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(prepared.value()->model_info().profile_id, "tiny-mobileclip");
}

}  // namespace
}  // namespace orvane::cortex::service::clip
