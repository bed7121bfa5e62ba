// An encoder slot around a real ONNX Runtime session: a run that ONNX Runtime refuses fails
// only its own request.

#include "service/embedding/encoder_residency.h"
#include "service/ort/ort_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_models.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::cortex::service::embedding {
namespace {

using logging::LogCapture;
using testing::test_model;

using Rows = std::vector<Embedding>;

// The small-vocabulary model has 16 token rows; higher ids make its run fail.
base::Result<Rows> embed_ids(Ort::Session& session, int64_t id) {
  // A run that ONNX Runtime refuses comes back from guard_ort_step as an error in the Result, with
  // this step text, a colon and a space in front of the reason.
  return ort::guard_ort_step("failed to run text ONNX model", [&] {
    auto outputs = testing::run_text_model(session, id);
    // The floats belong to the tensors in outputs, which end with the lambda, so the 512 values
    // are copied into the Embedding before it returns.
    const float* data = outputs[0].GetTensorData<float>();
    return Rows{Embedding(data, data + 512)};
  });
}

EncoderSlot<Ort::Session> slot_for(const char* model) {
  // The path is worked out here and captured by value, while the model file is opened only when
  // the slot first needs a session. With idle unloading off, a second load could not be blamed on
  // a timeout.
  return EncoderSlot<Ort::Session>::text("cpu", IdleUnload::never(), [path = test_model(model)] {
    return ort::create_ort_session(path, ort::OrtDevice::cpu());
  });
}

TEST(EncoderSlotOrt, ARefusedRunFailsOnlyItsRequest) {
  auto slot = slot_for("text_small_vocab.onnx");
  LogCapture log;

  // Valid ids run from 0 to 15, so 99 has no row to look up, while 3, used below, does.
  auto refused = slot.with_session([](Ort::Session& s) { return embed_ids(s, 99); });
  ASSERT_FALSE(refused.ok());
  const std::string prefix = "failed to run text ONNX model: ";
  EXPECT_EQ(refused.error().message.substr(0, prefix.size()), prefix);
  // The rest of the message is ONNX Runtime's own wording, so the test asks only that there is
  // some.
  EXPECT_GT(refused.error().message.size(), prefix.size());

  auto rows = slot.with_session([](Ort::Session& s) { return embed_ids(s, 3); });
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().size(), 512u);
  EXPECT_TRUE(slot_residency_status(slot).loaded);

  // A single load message after two runs shows that the refused run left the session in the slot
  // and the second run used it again.
  const auto messages = log.messages_for(kEncoderResidencyTarget);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("loaded text encoder on cpu in ", 0), 0u);
  EXPECT_EQ(messages[0].substr(messages[0].size() - 3), " ms");
}

TEST(EncoderSlotOrt, ALoaderErrorComesBackUnchanged) {
  auto slot = slot_for("no_such_model.onnx");
  LogCapture log;
  const auto path = test_model("no_such_model.onnx").string();
  auto rows = slot.with_session([](Ort::Session& s) { return embed_ids(s, 1); });
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message,
            "failed to load ONNX model " + path + ": File at `" + path + "` does not exist");
  // A failed load writes no "loaded" line and leaves the slot empty.
  EXPECT_TRUE(log.messages_for(kEncoderResidencyTarget).empty());
  EXPECT_FALSE(slot_residency_status(slot).loaded);
}

}  // namespace
}  // namespace orvane::cortex::service::embedding
