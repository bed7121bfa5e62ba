// Prompt decoding and task masks through the engine over the fake backend: which check comes
// first, and each model result computed once per image for every session on it.

#include "engine_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::cortex::service::segmentation {
namespace {

using testing::EngineTest;
using testing::kEngineTarget;

// Drives the engine's decode and task calls through the EngineTest fixture and compares the
// errors, mask counts, run counters and log lines they produce. The tests load the set in first_,
// open sessions with start() and flip switches_ to make the fake models misbehave; the counters
// there show whether a model ran or its stored result was reused. click() is a valid prompt of one
// point and no box, so a refusal of it comes from a later check than the prompt's own.
SegmentationPrompt click() { return SegmentationPrompt{{{0.5F, 0.5F, true}}, {}, std::nullopt}; }

TEST_F(EngineTest, DecodeChecksThePromptThenTheModelsThenTheSession) {
  // Three faults are present at once here: an empty prompt, no models and an unknown session. The
  // calls that follow remove one fault at a time, so each error shows which check is next in line.
  EXPECT_EQ(engine_.decode_prompt("none", SegmentationPrompt{}).error(),
            invalid_input("the prompt has no point and no box"));
  EXPECT_EQ(engine_.decode_prompt("none", click()).error(), models_not_loaded());
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  EXPECT_EQ(engine_.decode_prompt("none", click()).error(),
            segmentation_error(SegmentationErrorKind::SessionNotFound,
                               "segmentation session none does not exist"));

  const std::string session = start()->session_id;
  // The prompt's form decides the mask count: this lone point gives three masks, and the same
  // point with a box gives one.
  auto three = engine_.decode_prompt(session, click());
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(three->masks.size(), 3U);
  SegmentationPrompt boxed = click();
  boxed.box = PromptBox{0.1F, 0.1F, 0.4F, 0.3F};
  auto one = engine_.decode_prompt(session, boxed);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->masks.size(), 1U);

  // The decoder now answers with 3 masks where 4 are expected. The shape check returns an error
  // and does not throw, so no lock is left poisoned and the decode after the reset succeeds.
  switches_.decoder_three_masks = true;
  EXPECT_EQ(engine_.decode_prompt(session, click()).error(),
            internal_error("decoder mask logits has shape [1, 3, 256, 256], expected [1, 4, 256, "
                           "256]"));
  switches_.decoder_three_masks = false;
  EXPECT_TRUE(engine_.decode_prompt(session, click()));  // the session and decoder still work
}

TEST_F(EngineTest, TaskChecksThePersonIndexThenTheModelsThenTheSession) {
  EXPECT_EQ(engine_.run_task("none", TaskMask::Person, std::nullopt).error(),
            invalid_input("the Person task needs a person index"));
  // The index is checked in both directions: Person must have one, and another task must not, even
  // when it is 0.
  EXPECT_EQ(engine_.run_task("none", TaskMask::Sky, 0).error(),
            invalid_input("a person index is only valid for the Person task, not for Sky"));
  EXPECT_EQ(engine_.run_task("none", TaskMask::Subject, std::nullopt).error(), models_not_loaded());
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  EXPECT_EQ(engine_.run_task("none", TaskMask::Subject, std::nullopt).error().kind,
            SegmentationErrorKind::SessionNotFound);
  const std::string session = start()->session_id;
  // Index 0 passes the first check, which needs only the request. Its range depends on the people
  // found in the session's image; with 0 people even the first index is outside.
  EXPECT_EQ(engine_.run_task(session, TaskMask::Person, 0).error(),
            invalid_input("person index 0 is outside the People list of 0 people"));
}

TEST_F(EngineTest, EachModelResultRunsOncePerImageForEverySessionOnIt) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  // Session b starts by key alone and so shares a's image entry; a result computed for one is
  // there for the other.
  const std::string a = start("image")->session_id;
  const std::string b =
      engine_.start_session(StartRequest{"image", std::nullopt, 0, 0})->session_id;
  logging::LogCapture log;

  auto subject = engine_.run_task(a, TaskMask::Subject, std::nullopt);
  ASSERT_TRUE(subject) << subject.error().message;
  EXPECT_FALSE(subject->alpha);
  EXPECT_EQ(subject->message,
            "No subject found: no Subject alpha value reaches 0.5 (S3OD score "
            "0.000).");
  // Background is answered from the subject result that session a computed, hence the same
  // message, 0 ms and a run counter still at 1.
  auto background = engine_.run_task(b, TaskMask::Background, std::nullopt);
  ASSERT_TRUE(background);
  EXPECT_EQ(background->message, subject->message);
  EXPECT_EQ(background->model_ms, 0);
  EXPECT_FALSE(background->model_ran);
  EXPECT_EQ(switches_.subject_runs, 1);

  for (const std::string& session : {a, b}) {
    auto sky = engine_.run_task(session, TaskMask::Sky, std::nullopt);
    ASSERT_TRUE(sky);
    EXPECT_EQ(
        sky->message,
        "No sky found: the sky alpha reaches 0.5 on 0.000 % of the image, less than 0.050 %.");
    // The threshold is a fraction of the image while the message gives a percentage: 0.0005 x 100
    // = 0.050 %.
    EXPECT_FLOAT_EQ(sky->presence_threshold, 0.0005F);
  }
  EXPECT_EQ(switches_.sky_runs, 1);

  // No person was found at the start: People answers the detection's message, running nothing.
  auto people = engine_.run_task(b, TaskMask::People, std::nullopt);
  ASSERT_TRUE(people);
  EXPECT_FALSE(people->model_ran);
  EXPECT_TRUE(people->people.empty());

  // Five task calls leave only four lines, because an answer from a stored result logs nothing.
  const auto lines = log.messages_for(kEngineTarget);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[1],
            "ran segmentation task Subject in " + std::to_string(subject->model_ms) + " ms");
  EXPECT_TRUE(lines[2].starts_with("ran the sky head in "));
  EXPECT_TRUE(lines[3].starts_with("ran segmentation task Sky in "));
}

TEST_F(EngineTest, ASessionWhoseImageLeftTheCacheStillRunsItsTasks) {
  ASSERT_TRUE(engine_.load_model_set(first_.path().string(), "cpu"));
  const std::string kept = start("first")->session_id;
  // The cache holds four images, so these four push "first" out. Ending each session at once keeps
  // at most two open, well under the session limit.
  for (const char* key : {"k1", "k2", "k3", "k4"}) {
    ASSERT_TRUE(*engine_.end_session(start(key)->session_id));
  }
  EXPECT_EQ(engine_.start_session(StartRequest{"first", std::nullopt, 0, 0}).error().kind,
            SegmentationErrorKind::ImageNotCached);
  // The session still holds its image entry after the cache has let go of it, so eviction affects
  // new starts by key and not the sessions already open.
  EXPECT_TRUE(engine_.run_task(kept, TaskMask::Subject, std::nullopt));
  EXPECT_TRUE(engine_.decode_prompt(kept, click()));
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
