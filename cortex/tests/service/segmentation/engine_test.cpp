// The segmentation engine over a fake backend: the image embedding cache, the session limit,
// the model-set state machine with its files, and session start with its checks in order.

#include "engine_fixture.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/segmentation/image_embedding_cache.h"
#include "service/segmentation/model_set.h"
#include "service/segmentation/segmentation_engine.h"
#include "service/segmentation/session_map.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace orvane::cortex::service::segmentation {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::write_file;
using testing::EngineTest;
using testing::FakeBackend;
using testing::FakeModelSwitches;
using testing::kEngineTarget;
using testing::kModelSetJson;
using testing::kThresholdsJson;
using testing::Picture;

// Checks the segmentation engine from its parts up to the whole: the image cache and the session
// map alone, then the reading of a set's two JSON files, then load, unload and start through the
// EngineTest fixture. The engine tests load a set before they start sessions, and read the effect
// back from status(), get_session() and the counters in switches_. What survives tells two kinds
// of failure apart: a refused directory or device keeps the loaded set and its sessions, while a
// load that fails after dropping the old set leaves nothing loaded.
std::string message_of(const SegResult<void>& outcome) {
  return outcome ? "(ok)" : outcome.error().message;
}

// Gives the cache and session map tests an entry without running a model. They compare entries by
// pointer or only store them, so a one-element tensor and an empty picture are enough.
std::shared_ptr<ImageEntry> empty_entry(std::uint32_t width = 1) {
  return std::make_shared<ImageEntry>(Tensor::zeros({1}), Rgb8Image{}, nullptr,
                                      testing::HeadBuilder().build(), PeopleDetection{}, width, 1);
}

TEST(ImageEmbeddingCache, AHitBecomesTheMostRecentSoTheNextInsertEvictsTheSecondKey) {
  ImageEmbeddingCache cache;
  // Four inserts fill the cache, with "a" the oldest and so the next to go.
  for (const char* key : {"a", "b", "c", "d"}) cache.insert(key, empty_entry());
  // The lookup counts as a use. From oldest to newest the order becomes b, c, d, a, so the insert
  // of "e" drops "b" and not "a".
  ASSERT_NE(cache.get("a"), nullptr);
  cache.insert("e", empty_entry());
  EXPECT_EQ(cache.size(), 4U);
  EXPECT_EQ(cache.get("b"), nullptr);
  for (const char* key : {"a", "c", "d", "e"}) EXPECT_NE(cache.get(key), nullptr) << key;
}

TEST(ImageEmbeddingCache, InsertingACachedKeyReplacesItWithoutEvicting) {
  ImageEmbeddingCache cache;
  for (const char* key : {"a", "b", "c", "d"}) cache.insert(key, empty_entry());
  auto replacement = empty_entry(7);
  // The key takes over its own place, so a full cache stays at 4 and nothing else is dropped. The
  // pointer comparison below shows that the new entry is the one stored.
  cache.insert("a", replacement);
  EXPECT_EQ(cache.size(), 4U);
  EXPECT_EQ(cache.get("a"), replacement);
  cache.insert("e", empty_entry());  // "b" is now the least recently used
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_NE(cache.get("c"), nullptr);
}

TEST(SessionMap, ReservedPlacesCountTowardsTheLimitAndComeBackWhenDropped) {
  int next = 0;
  // The map takes its id source as an argument, so the test can predict the ids: s0, s1 and so on.
  SessionMap map(kSessionLimit, [&] { return "s" + std::to_string(next++); });
  std::vector<SessionMap::Reservation> held;
  // A reservation holds its place for as long as it lives. Moving the three into the vector keeps
  // them until the end of the test; as temporaries they would give their places back at once.
  for (int i = 0; i < 3; ++i) held.push_back(std::move(*map.admit()));
  {
    auto fourth = map.admit();
    ASSERT_TRUE(fourth);
    // Three held places and the fourth make up the limit of 4. The error speaks of open sessions
    // although none has been inserted yet: reservations count the same.
    auto fifth = map.admit();
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(),
              invalid_input("4 segmentation sessions are open; end a session before starting "
                            "another (limit 4)"));
  }  // the fourth start failed: its place comes back
  auto again = map.admit();
  ASSERT_TRUE(again);
  // The id is s0 although several admits came before, so an id is drawn when the session is
  // inserted and a failed start uses none up.
  EXPECT_EQ(*map.insert(std::move(*again), empty_entry()), "s0");
  // Only inserted sessions are counted here, while admission also counts the three reservations
  // still held: 1 + 3 = 4, so the next admit is refused.
  EXPECT_EQ(*map.count(), 1U);
  EXPECT_FALSE(map.admit());

  EXPECT_TRUE(*map.end("s0"));
  // Ending an unknown session is a successful answer of false, not an error; find() on the same id
  // does return one.
  EXPECT_FALSE(*map.end("s0"));
  EXPECT_EQ(map.find("s0").error(), segmentation_error(SegmentationErrorKind::SessionNotFound,
                                                       "segmentation session s0 does not exist"));
  // The ended session gave its place back, which leaves 3 of 4 taken.
  EXPECT_TRUE(map.admit());
}

TEST(SessionMap, IdsAreVersion4Uuids) {
  // A UUID in text has groups of 8, 4, 4, 4 and 12 digits joined by hyphens, 36 characters in all.
  // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds the
  // variant, one of 8, 9, a or b.
  const std::string id = random_session_id();
  ASSERT_EQ(id.size(), 36U);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, random_session_id());
}

// One broken or missing file of a model set and the message it must give. The set's other file
// stays valid, so the message can only come from the file named here.
struct FileCase {
  const char* name;
  const char* file;      // which of the two files the case writes
  const char* contents;  // nullptr: the file is missing
  const char* expected;  // {path} stands for the file's path
};

TEST(ModelSetFiles, EachBrokenRuleFailsWithItsMessage) {
  // Schema 1.0 and 1e0 equal 1 in value but are refused, so the number must be written as an
  // integer. Versions 0 and -1 make the file invalid, whereas version 2 is well formed and fails
  // with another message, for being newer than the supported range.
  const FileCase cases[] = {
      {"no model set", "model_set.json", nullptr,
       "the ZI Voro model set file {path} cannot be read: No such file or directory (os error 2)"},
      {"not JSON", "model_set.json", R"({"schema": 1,)",
       "the ZI Voro model set file {path} is not valid: not JSON: parse error at line 1, column "
       "14: syntax error while parsing object key - unexpected end of input; expected string "
       "literal"},
      {"not an object", "model_set.json", "[1]",
       "the ZI Voro model set file {path} is not valid: not a JSON object"},
      {"schema 1.0", "model_set.json",
       R"({"schema": 1.0, "kind": "orvane-ai-model-set", "id": "orvane-ai-mask", "model_set_version": 1})",
       "the ZI Voro model set file {path} is not valid: schema is not 1"},
      {"schema 1e0", "model_set.json",
       R"({"schema": 1e0, "kind": "orvane-ai-model-set", "id": "orvane-ai-mask", "model_set_version": 1})",
       "the ZI Voro model set file {path} is not valid: schema is not 1"},
      {"other kind", "model_set.json",
       R"({"schema": 1, "kind": "other", "id": "orvane-ai-mask", "model_set_version": 1})",
       "the ZI Voro model set file {path} is not valid: kind is not orvane-ai-model-set"},
      {"other id", "model_set.json",
       R"({"schema": 1, "kind": "orvane-ai-model-set", "id": "x", "model_set_version": 1})",
       "the ZI Voro model set file {path} is not valid: id is not orvane-ai-mask"},
      {"version 0", "model_set.json",
       R"({"schema": 1, "kind": "orvane-ai-model-set", "id": "orvane-ai-mask", "model_set_version": 0})",
       "the ZI Voro model set file {path} is not valid: model_set_version is not a positive "
       "integer"},
      {"version -1", "model_set.json",
       R"({"schema": 1, "kind": "orvane-ai-model-set", "id": "orvane-ai-mask", "model_set_version": -1})",
       "the ZI Voro model set file {path} is not valid: model_set_version is not a positive "
       "integer"},
      {"version 2", "model_set.json",
       R"({"schema": 1, "kind": "orvane-ai-model-set", "id": "orvane-ai-mask", "model_set_version": 2})",
       "ZI Voro model set version 2 in {path} is not supported: this sidecar runs versions 1 to "
       "1"},
      {"no thresholds", "people_sky_head.json", nullptr,
       "segmentation head thresholds {path} cannot be read: No such file or directory (os error "
       "2)"},
      {"thresholds not JSON", "people_sky_head.json", "{",
       "{path}: the head thresholds are not JSON: parse error at line 1, column 2: syntax error "
       "while parsing object key - unexpected end of input; expected string literal"},
      {"no presence threshold", "people_sky_head.json",
       R"({"validation": {"presence_best_f1_person": {}, "person_list_best_f1_nms": {"threshold": 1}}})",
       "{path}: the head thresholds have no validation.presence_best_f1_person.threshold"},
      {"presence not an object", "people_sky_head.json",
       R"({"validation": {"presence_best_f1_person": 3, "person_list_best_f1_nms": {"threshold": 1}}})",
       "{path}: the head thresholds have no validation.presence_best_f1_person.threshold"},
      {"person list threshold a string", "people_sky_head.json",
       R"({"validation": {"presence_best_f1_person": {"threshold": 1}, "person_list_best_f1_nms": {"threshold": "1"}}})",
       "{path}: the head thresholds have no validation.person_list_best_f1_nms.threshold"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Both files are written valid first; the case then removes or overwrites just one of them.
    write_file(dir.path() / "model_set.json", kModelSetJson);
    write_file(dir.path() / "people_sky_head.json", kThresholdsJson);
    const fs::path file = dir.path() / c.file;
    if (c.contents == nullptr) {
      fs::remove(file);
    } else {
      write_file(file, c.contents);
    }
    FakeModelSwitches switches;
    auto device = FakeBackend(switches).open_device("cpu");
    auto loaded = load_model_files(**device, dir.path().string());
    ASSERT_FALSE(loaded);
    std::string expected = c.expected;
    // The 6 is the length of "{path}". Each expected text must contain that placeholder once:
    // without it find() returns npos and replace() throws.
    expected.replace(expected.find("{path}"), 6, file.string());
    EXPECT_EQ(loaded.error(), segmentation_error(SegmentationErrorKind::ModelNotReady, expected));
    // Both files are checked before the first model is loaded, so a bad set costs no model load.
    EXPECT_EQ(switches.loads, 0);
  }
}

TEST(ModelSetFiles, ThresholdsMayBeIntegersAndOtherKeysAreIgnored) {
  TempDir dir;
  // The integer 1 is read as 1.0F, and the extra keys "x" and "f1" do no harm.
  write_file(dir.path() / "people_sky_head.json",
             R"({"x": [], "validation": {"presence_best_f1_person": {"threshold": 1, "f1": 0.9},
                 "person_list_best_f1_nms": {"threshold": 0.125}}})");
  auto thresholds = read_head_thresholds(dir.path());
  ASSERT_TRUE(thresholds);
  EXPECT_EQ(thresholds->presence_threshold, 1.0F);
  EXPECT_EQ(thresholds->person_list_threshold, 0.125F);
  // Version 3 is accepted and returned here, although load_model_files refuses version 2 above:
  // this function checks the form of the file and leaves the supported range to its caller's side.
  EXPECT_EQ(*validate_model_set(R"({"schema": 1, "kind": "orvane-ai-model-set",
      "id": "orvane-ai-mask", "model_set_version": 3, "models": ["x"]})"),
            3U);
}

TEST_F(EngineTest, StatusBeforeAnyLoadReportsNothingLoaded) {
  const SegmentationStatus s = status();
  EXPECT_FALSE(s.loaded);
  // The set id is reported even with nothing loaded, so it cannot serve as a sign of a loaded set;
  // the loaded flag does that.
  EXPECT_EQ(s.model_set_id, "orvane-ai-mask-v1");
  EXPECT_EQ(s.directory, "");
  EXPECT_EQ(s.backend, "");
  EXPECT_TRUE(s.models.empty());
  EXPECT_EQ(s.session_count, 0U);
  EXPECT_EQ(start().error(), models_not_loaded());
}

TEST_F(EngineTest, ALoadReportsItsFiveModelsInLoadOrder) {
  logging::LogCapture log;
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "gpu"));
  const SegmentationStatus s = status();
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.directory, first_.path().string());
  EXPECT_EQ(s.device, "gpu");
  EXPECT_EQ(s.backend, "fake-gpu");
  std::vector<std::string> roles;
  for (const auto& model : s.models) {
    roles.emplace_back(residency_role_text(model.role));
    EXPECT_EQ(model.device, "gpu");
  }
  // The order of the status list is the load order, with sky_head last. The test of a failing sky
  // head below relies on it: four models are in by then.
  EXPECT_EQ(roles, (std::vector<std::string>{"encoder", "decoder", "head", "subject", "sky_head"}));
  const auto lines = log.messages_for(kEngineTarget);
  // One line per model. The time in the line is the same load_ms that status() reports, so the two
  // can be compared exactly.
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[4], "loaded segmentation sky_head on gpu in " +
                          std::to_string(s.models[4].load_ms) + " ms");
}

TEST_F(EngineTest, RefusedDirectoriesAndDevicesLeaveTheLoadedSetAndItsSessions) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  const std::string session = start()->session_id;
  // Neither a relative path nor an empty one is resolved against the working directory; both are
  // refused as not absolute.
  EXPECT_EQ(message_of(engine_.load_model_set("relative/dir", "cpu")),
            "segmentation model directory relative/dir is not an absolute path");
  EXPECT_EQ(message_of(engine_.load_model_set("", "cpu")),
            "segmentation model directory  is not an absolute path");
  // The second directory has no set files in this test. That the error names the device shows that
  // the device is checked before the files are read and before the loaded set is given up.
  const auto refused = engine_.load_model_set(second_.path().string(), "tpu");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), invalid_input("segmentation device \"tpu\" is not supported"));
  EXPECT_TRUE(status().loaded);
  EXPECT_EQ(status().directory, first_.path().string());
  EXPECT_TRUE(engine_.get_session(session));
  // Five loads are those of the first set alone; none of the refused calls reached a model.
  EXPECT_EQ(switches_.loads, 5);
}

TEST_F(EngineTest, TheSameDirectoryAndDeviceAgainChangesNothing) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  const std::string session = start("key")->session_id;
  logging::LogCapture log;
  // Directories are compared after normalising, so a trailing "/" or "/./" still names the loaded
  // set. Comparing the raw text would reload the models and end the session.
  ASSERT_TRUE(engine_.load_model_set(first_.path().string() + "/", "cpu"));
  ASSERT_TRUE(engine_.load_model_set(first_.path().string() + "/./", "cpu"));
  EXPECT_EQ(switches_.loads, 5);
  EXPECT_TRUE(log.messages_for(kEngineTarget).empty());
  EXPECT_TRUE(engine_.get_session(session));
  EXPECT_EQ(status().cached_image_count, 1U);
  EXPECT_EQ(status().directory, first_.path().string());  // as the first load gave it

  // A set is the same only if directory and device both match. A new device loads all five models
  // again, 5 + 5 = 10, and ends the session.
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "gpu"));  // another device
  EXPECT_EQ(switches_.loads, 10);
  EXPECT_FALSE(engine_.get_session(session));
}

TEST_F(EngineTest, AnotherDirectoryEndsEverySessionAndEmptiesTheCache) {
  // Gives the second directory valid set files; without them the load below would fail and leave
  // nothing loaded.
  make_set(second_.path());
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  const std::string session = start("key")->session_id;
  ASSERT_TRUE(engine_.load_model_set(second_.path().string(), "cpu"));
  EXPECT_EQ(engine_.get_session(session).error().kind, SegmentationErrorKind::SessionNotFound);
  EXPECT_EQ(status().cached_image_count, 0U);
  EXPECT_EQ(status().session_count, 0U);
  // Ten models have been loaded by now, and five remain alive.
  EXPECT_EQ(switches_.live_models, 5);  // the old set is gone
  // The key was cached under the old set, yet it must be sent with its pixels again: cached images
  // do not outlive the set that encoded them.
  EXPECT_EQ(engine_.start_session(StartRequest{"key", std::nullopt, 0, 0}).error().kind,
            SegmentationErrorKind::ImageNotCached);
}

TEST_F(EngineTest, FailuresAfterTheOldSetIsDroppedLeaveNothingLoaded) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  ASSERT_TRUE(start());
  // Another directory without its set files.
  EXPECT_EQ(message_of(engine_.load_model_set(second_.path().string(), "cpu")),
            "the ZI Voro model set file " + (second_.path() / "model_set.json").string() +
                " cannot be read: No such file or directory (os error 2)");
  // The old set was dropped before the new files were read, so there is nothing to fall back to:
  // its sessions are ended and its models released.
  EXPECT_FALSE(status().loaded);
  EXPECT_EQ(status().session_count, 0U);
  EXPECT_EQ(switches_.live_models, 0);
}

TEST_F(EngineTest, AMissingSkyHeadAfterFourLoadsLeavesNothingLoaded) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  make_set(second_.path());
  // The sky head loads last, so this failure comes when the other four models of the new set are
  // already in memory.
  switches_.sky_head_load_failure = "failed to load sky_head.onnx";
  const auto failed = engine_.load_model_set(second_.path().string(), "cpu");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            segmentation_error(SegmentationErrorKind::ModelNotReady,
                               "failed to load sky_head.onnx: No such file or directory"));
  // 5 models of the first set and 4 of the second make 9; the load that failed is not counted.
  EXPECT_EQ(switches_.loads, 9);
  // The four models loaded before the failure are released too, so a partly loaded set is not
  // kept.
  EXPECT_EQ(switches_.live_models, 0);
  const SegmentationStatus s = status();
  EXPECT_FALSE(s.loaded);
  EXPECT_TRUE(s.models.empty());
}

TEST_F(EngineTest, UnloadIsIdempotentAndLogsOnlyWhenItDropsModels) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  ASSERT_TRUE(start("key"));
  // The capture starts after the load and the start, so that only the lines of the two unloads are
  // compared.
  logging::LogCapture log;
  ASSERT_TRUE(engine_.unload_models());
  // With nothing left to drop, the second call still succeeds but logs nothing.
  ASSERT_TRUE(engine_.unload_models());
  EXPECT_EQ(log.messages_for(kEngineTarget),
            (std::vector<std::string>{"unloaded segmentation models"}));
  EXPECT_EQ(status().session_count, 0U);
  EXPECT_EQ(status().cached_image_count, 0U);
  EXPECT_EQ(switches_.live_models, 0);
}

// A start request that must fail, the error it must give, and whether a set is loaded when it is
// made.
struct StartCase {
  const char* name;
  StartRequest request;
  bool loaded;
  SegmentationError expected;
};

TEST_F(EngineTest, StartChecksComeInOrder) {
  // 256 bytes is the longest key allowed. The 256-byte key serves the "not loaded" case, where it
  // has to pass the key check to reach the model check; the 257-byte one fails first.
  const std::string key256(256, 'k');
  const std::string key257(257, 'k');
  // A 2x2 image of 3 bytes per pixel needs 2 x 2 x 3 = 12 bytes.
  const std::string pixels12(12, '\0');
  // Most requests have a single fault, so the error names the check meant. The 4097x1 image has
  // its full 4097 x 3 bytes; the 0x10 image needs 0 bytes and has 0, so only the edge check can
  // refuse it. An empty but present pixel string counts as pixels, not as a start by key. "Nothing
  // at all" runs without models and still gets the request's error, so the request is checked
  // before the models.
  const StartCase cases[] = {
      {"key of 257 bytes",
       {key257, pixels12, 2, 2},
       true,
       invalid_input("segmentation image key has 257 bytes, more than 256")},
      {"long edge 4097",
       {"", std::string(4097 * 3, '\0'), 4097, 1},
       true,
       invalid_input("segmentation image 4097x1 must have a long edge of 1 to 4096 px")},
      {"zero width",
       {"", std::string(), 0, 10},
       true,
       invalid_input("segmentation image 0x10 must have a long edge of 1 to 4096 px")},
      {"byte count",
       {"", std::string(11, '\0'), 2, 2},
       true,
       invalid_input("segmentation image 2x2 needs 12 RGB8 bytes, got 11")},
      {"no bytes for 10x10",
       {"k", std::string(), 10, 10},
       true,
       invalid_input("segmentation image 10x10 needs 300 RGB8 bytes, got 0")},
      {"nothing at all",
       {"", std::nullopt, 0, 0},
       false,
       invalid_input("a segmentation start request needs pixels or an image key")},
      {"not loaded", {key256, pixels12, 2, 2}, false, models_not_loaded()},
      {"uncached key",
       {"never seen", std::nullopt, 0, 0},
       true,
       segmentation_error(SegmentationErrorKind::ImageNotCached,
                          "the segmentation image never seen is not cached; send its pixels")},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loaded) {
      // Loading the same set for case after case changes nothing, and unloading twice is allowed,
      // so each case only has to name the state it needs.
      ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
    } else {
      ASSERT_TRUE(engine_.unload_models());
    }
    auto started = engine_.start_session(c.request);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
  }
  // Every refusal came before the encoder was asked to do anything.
  EXPECT_EQ(switches_.encodes, 0);
}

TEST_F(EngineTest, AStartByKeyAloneUsesTheCachedEntryAndItsSize) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  // 4096 is the greatest long edge allowed, one less than the size refused in the test above.
  auto first = start("photo-1", 4096, 1);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->from_cache);
  EXPECT_EQ(first->width, 4096U);
  // A start by key sends 0x0 as its size; the width and height in the answer come from the cached
  // entry.
  auto cached = engine_.start_session(StartRequest{"photo-1", std::nullopt, 0, 0});
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->from_cache);
  EXPECT_EQ(cached->encoder_ms, 0);
  EXPECT_EQ(cached->width, 4096U);
  EXPECT_EQ(cached->height, 1U);
  // Pixels with a cached key are not encoded again.
  auto with_pixels = start("photo-1", 2, 2);
  ASSERT_TRUE(with_pixels);
  EXPECT_TRUE(with_pixels->from_cache);
  // The 2x2 size sent along is ignored: for a cached key the entry's own size stands, so a caller
  // must not reuse a key for another picture.
  EXPECT_EQ(with_pixels->width, 4096U);
  EXPECT_EQ(switches_.encodes, 1);
  // Both sessions hold the very same entry, which is how task results come to be shared between
  // them.
  EXPECT_EQ(*engine_.get_session(first->session_id), *engine_.get_session(cached->session_id));
}

TEST_F(EngineTest, TheLimitHoldsForCachedStartsAndAFailedStartGivesItsPlaceBack) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  // The encoder fails after the start has been given its place. If that place were not returned,
  // only three of the four starts below could succeed.
  switches_.encoder_fails = true;
  const auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), internal_error("the fake encoder failed: on purpose"));
  switches_.encoder_fails = false;
  std::vector<std::string> ids;
  // The first of these encodes the image and the other three find it cached; each still takes a
  // place of its own.
  for (int i = 0; i < 4; ++i) ids.push_back(start("key")->session_id);
  const auto fifth = engine_.start_session(StartRequest{"key", std::nullopt, 0, 0});
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message,
            "4 segmentation sessions are open; end a session before starting another (limit 4)");
  // One ended session makes room for exactly one more start.
  EXPECT_TRUE(*engine_.end_session(ids[1]));
  EXPECT_TRUE(engine_.start_session(StartRequest{"key", std::nullopt, 0, 0}));
}

TEST_F(EngineTest, FiveConcurrentStartsOpenExactlyFourSessions) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  switches_.encode_delay_ms = 100;  // every start passes admission before any finishes
  std::vector<std::future<SegResult<StartResult>>> starts;
  for (int i = 0; i < 5; ++i) {
    // start() blocks until its session is open or refused, so each call needs a thread of its own
    // for the five to overlap.
    starts.push_back(std::async(std::launch::async, [this] { return start(); }));
  }
  int opened = 0;
  for (auto& started : starts) {
    auto outcome = started.get();
    if (outcome) {
      ++opened;
    } else {
      // Which of the five is refused depends on timing, so the test checks the kind of error and
      // the totals, not the position.
      EXPECT_EQ(outcome.error().kind, SegmentationErrorKind::InvalidInput);
    }
  }
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(status().session_count, 4U);
}

TEST_F(EngineTest, AnEncoderThatThrowsPoisonsItsLockButNotTheSessionLimit) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  // Here the encoder throws while its lock is held, unlike encoder_fails, which returns an error
  // and leaves the lock usable.
  switches_.encoder_throws = true;
  // The throw ends the start's pool job abnormally.
  const auto thrown = start();
  ASSERT_FALSE(thrown);
  // The exception does not reach the caller; it comes back as an internal error that carries the
  // exception's text.
  EXPECT_EQ(thrown.error(), internal_error("segmentation task stopped: the fake encoder threw"));
  switches_.encoder_throws = false;
  // The encoder would work again, but its lock stays poisoned, so further starts fail with the
  // lock's name until the models are replaced.
  EXPECT_EQ(start().error(), internal_error("segmentation encoder lock poisoned"));
  // A new load replaces the poisoned lock with the models.
  make_set(second_.path());
  // It has to be another directory or device: loading the same one again would change nothing and
  // keep the poisoned lock.
  ASSERT_TRUE(engine_.load_model_set(second_.path().string(), "cpu"));
  // Four starts fill the limit, so neither of the two failed starts still holds a place.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(start());
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
