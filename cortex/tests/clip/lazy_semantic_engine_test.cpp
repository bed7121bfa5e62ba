// The lazily prepared engine: a placeholder until the first call that needs the model, one
// preparation however many threads ask, and the unavailable fallback with its warning.

#include "clip_test_support.h"
#include "logging_capture.h"
#include "service/lazy_semantic_engine.h"
#include "service/ort_clip.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace orvane::cortex::service {
namespace {

using testing::InstalledClipModel;
using testing::kClipRevision;

// Narrows the captured log to three targets and keeps the order in which the lines were logged, so
// a test can check both the count and the sequence; lines from other targets do not disturb the
// indexes.
std::vector<logging::LogEvent> engine_events(const logging::LogCapture& log) {
  std::vector<logging::LogEvent> out;
  for (const auto& e : log.events()) {
    if (e.target == kLazySemanticEngineTarget || e.target == kInferenceTarget ||
        e.target == kOrtClipTarget) {
      out.push_back(e);
    }
  }
  return out;
}

// regex_match has to cover the whole message, so extra text before or after fails. Only the
// elapsed time is left open, as it differs from run to run. The profile id goes into the pattern
// unescaped, so it must hold no regex operators; the hyphens in the ids used here match literally.
bool is_prepared_line(const std::string& message, const std::string& profile_id) {
  return std::regex_match(message, std::regex("prepared semantic model profile " + profile_id +
                                              " on first use in \\d+ ms"));
}

TEST(LazySemanticEngine, LoadsNothingBeforeTheFirstEmbedding) {
  InstalledClipModel model(testing::mobileclip_spec());
  // The model root is out of the way until the first embedding: any earlier look at it
  // would make the preparation fail.
  const auto hidden = model.root().string() + ".hidden";
  // Moved before the engine is built, so that the constructor is covered as well as the calls that
  // follow.
  std::filesystem::rename(model.root(), hidden);
  logging::LogCapture log;
  LazySemanticEngine engine(model.config(), InstalledClipModel::residency(), model.catalogue());

  // Every field is known without opening the model: ids, sizes and the rest come from the
  // configuration and the catalogue, and the provider reads "not prepared".
  const SemanticModelInfo placeholder{"tiny-mobileclip", "tiny/mobileclip:s2", std::string(kClipRevision),
                                      "mobileclip2-openclip", "en", 512, 512, 256, "l2_normalize",
                                      "not prepared", model.root().string(), ""};
  // These queries must come before is_available or any embedding call, since those start the
  // preparation.
  EXPECT_FALSE(engine.is_prepared());
  EXPECT_EQ(engine.model_info(), placeholder);
  EXPECT_EQ(engine.model_name(), "tiny/mobileclip:s2");
  EXPECT_EQ(engine.model_id(), "tiny/mobileclip:s2");
  // Asking an engine with no encoders to unload them must neither fail nor prepare it; is_prepared
  // is therefore checked again two lines below.
  engine.unload_idle_encoders();
  EXPECT_TRUE(engine.encoder_residency().empty());
  EXPECT_FALSE(engine.is_prepared());
  EXPECT_TRUE(engine_events(log).empty());

  // The files must be back in place before embed_text, the first call here that needs them.
  std::filesystem::rename(hidden, model.root());
  auto row = engine.embed_text("a photo of a cat");
  ASSERT_TRUE(row.ok()) << row.error().message;
  EXPECT_TRUE(engine.is_prepared());
  EXPECT_TRUE(engine.is_available());
  EXPECT_EQ(engine.model_info().provider, "cpu");
  EXPECT_EQ(engine.encoder_residency().size(), 2u);
  const auto events = engine_events(log);
  // An ASSERT, because the lines below index the first two events.
  ASSERT_EQ(events.size(), 2u);
  // The model's own line comes first; the engine's line carries the elapsed time and so follows
  // the work it measures.
  EXPECT_EQ(events[0].target, kOrtClipTarget);
  EXPECT_EQ(events[1].target, kLazySemanticEngineTarget);
  EXPECT_EQ(events[1].level, spdlog::level::info);
  EXPECT_TRUE(is_prepared_line(events[1].message, "tiny-mobileclip")) << events[1].message;
}

TEST(LazySemanticEngine, ConcurrentFirstCallsPrepareOnce) {
  InstalledClipModel model(testing::mobileclip_spec());
  logging::LogCapture log;
  LazySemanticEngine engine(model.config(), InstalledClipModel::residency(), model.catalogue());
  // Each slot starts as an error, so a thread that stored nothing would fail the ok check below.
  // The vector gets its full size before any thread starts, and each thread writes only its own
  // slot, so the results need no lock.
  std::vector<Result<Embedding>> results(4, make_error("not run"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run; the engine and
    // the results are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] { results[i] = engine.embed_text("a photo of a cat"); });
  }
  // Joining comes before any read of the results, and destroying a thread that is still joinable
  // would end the process.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The first pass has already asserted that results[0] holds a value, so dereferencing it here
    // is valid.
    EXPECT_EQ(*r, *results[0]);
  }
  // One line from each target for four calls shows that the model was loaded once and shared, not
  // loaded again by the threads that waited.
  EXPECT_EQ(log.events_for(kLazySemanticEngineTarget).size(), 1u);
  EXPECT_EQ(log.events_for(kOrtClipTarget).size(), 1u);
}

TEST(LazySemanticEngine, AnUnknownModelFallsBackWithAWarning) {
  logging::LogCapture log;
  config::SemanticEngineConfig config;
  config.model_id = "no-such-model";
  config.revision = "r1";
  config.model_root = "/models/here";
  LazySemanticEngine engine(config, InstalledClipModel::residency());

  // With no profile to draw on, the configured id stands in for both the profile id and the model
  // id, and the descriptive texts stay empty.
  SemanticModelInfo expected{"no-such-model", "no-such-model", "r1", "", "", 512, 512, 0, "",
                             "not prepared", "/models/here", ""};
  EXPECT_EQ(engine.model_info(), expected);
  EXPECT_EQ(engine.model_name(), "no-such-model");

  // This call runs the preparation. Afterwards is_prepared is true although no model was loaded:
  // it says that the attempt is over, not that it succeeded.
  EXPECT_FALSE(engine.is_available());
  EXPECT_TRUE(engine.is_prepared());
  const std::string reason = "unknown semantic model profile no-such-model";
  EXPECT_EQ(engine.unavailable_reason(), reason);
  // Only the provider changes from the placeholder; the rest of the description stays as it was.
  expected.provider = "unavailable";
  EXPECT_EQ(engine.model_info(), expected);
  EXPECT_EQ(engine.embed_text("a cat").error().message, "semantic model is unavailable: " + reason);
  EXPECT_EQ(engine.embed_image_batch({testing::solid_image(1, 1, 1)}).error().message,
            "semantic model is unavailable: " + reason);
  // An empty batch needs no model, so it succeeds with an empty result even here, while the batch
  // of one image above is refused.
  EXPECT_TRUE(engine.embed_text_batch({}).value().empty());
  EXPECT_TRUE(engine.encoder_residency().empty());

  const auto events = engine_events(log);
  // Two events in all: the warning and then the usual prepared line, which is written for the
  // fallback too. The earlier calls after is_available added none, so the warning is not repeated
  // for each refused embedding.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, kInferenceTarget);
  EXPECT_EQ(events[0].level, spdlog::level::warn);
  EXPECT_EQ(events[0].message,
            "semantic inference model is unavailable; model-manager RPCs remain available: " +
                reason);
  EXPECT_TRUE(is_prepared_line(events[1].message, "no-such-model")) << events[1].message;
}

TEST(LazySemanticEngine, APreparationFailureIsTheReason) {
  InstalledClipModel model(testing::mobileclip_spec());
  auto mismatched = model.config();
  mismatched.revision = "other";
  LazySemanticEngine engine(mismatched, InstalledClipModel::residency(), model.catalogue());
  // No embedding is needed to learn the reason: this is the first call on the engine, and it
  // prepares it.
  EXPECT_EQ(engine.unavailable_reason(),
            "configured semantic model revision other does not match resolved profile revision " +
                std::string(kClipRevision) + " for tiny-mobileclip");
  EXPECT_EQ(engine.model_info().provider, "unavailable");
  // The profile was found and only its revision was refused, so the info still names it.
  EXPECT_EQ(engine.model_info().profile_id, "tiny-mobileclip");

  // The built-in Core ML profile is refused before any file is looked at.
  auto coreml = model.config();
  coreml.model_id = "siglip2-base-256-coreml-macos";
  LazySemanticEngine builtin(coreml, InstalledClipModel::residency());
  EXPECT_EQ(builtin.unavailable_reason(),
            "semantic model profile siglip2-base-256-coreml-macos uses native_coreml inference, "
            "which is not supported on Windows");
  // A refused profile still supplies its own figures, here the image size of 256.
  EXPECT_EQ(builtin.model_info().image_size, 256u);
}

TEST(ModelInfoFromProfile, ARepositoryIdFindsItsProfile) {
  InstalledClipModel model(testing::mobileclip_spec());
  auto config = model.config();
  config.model_id = "tiny/mobileclip:s2";
  // The provider text is passed in by the caller and comes back unchanged in the info.
  const auto info = model_info_from_profile(config, "not prepared", model.catalogue());
  EXPECT_EQ(info.profile_id, "tiny-mobileclip");
  EXPECT_EQ(info.model_id, "tiny/mobileclip:s2");
  EXPECT_EQ(info.provider, "not prepared");
  LazySemanticEngine engine(config, InstalledClipModel::residency(), model.catalogue());
  // The image path starts the preparation just as embed_text does, and the repository id leads to
  // the same profile before and after it.
  ASSERT_TRUE(engine.embed_image(testing::solid_image(3, 3, 3)).ok());
  EXPECT_EQ(engine.model_info().profile_id, "tiny-mobileclip");
  EXPECT_EQ(engine.model_name(), "tiny/mobileclip:s2");
}

}  // namespace
}  // namespace orvane::cortex::service
