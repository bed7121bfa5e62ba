/*
 * Checks how ONNX Runtime sessions are opened and how failures come back as values. Sessions are
 * created from generated model files for several devices, and one is run on a dummy token row to
 * prove that it works. The error tests compare messages, since these tell which check refused the
 * request. The last tests cover the shared environment under threads and the guard that turns
 * exceptions into errors.
 */
#include "service/ort_environment.h"
#include "service/ort_session.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::cortex::service {
namespace {

using testing::test_model;

// Runs a [1, 77] text encoder session once and returns its output's shape.
std::vector<int64_t> run_text_encoder_once(Ort::Session& session) {
  // One token id of 1 and 76 zeros: only the output's shape matters here, not its values.
  std::array<int64_t, 77> ids{};
  ids[0] = 1;
  const std::array<int64_t, 2> shape{1, 77};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor borrows the memory of ids and does not copy it, so ids must outlive the Run call.
  auto input = Ort::Value::CreateTensor<int64_t>(memory, ids.data(), ids.size(), shape.data(),
                                                 shape.size());
  const char* input_names[] = {"input_ids"};
  const char* output_names[] = {"text_embeds"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
  return outputs.at(0).GetTensorTypeAndShapeInfo().GetShape();
}

TEST(OrtSession, OpensAndRunsOnTheCpuForEveryDeviceThatFallsBack) {
  // No DirectML here: ONNX Runtime refuses the provider and the session runs on the CPU.
  for (const char* text : {"cpu", "auto", "directml", "directml:7"}) {
    SCOPED_TRACE(text);
    auto device = parse_ort_device(text);
    ASSERT_TRUE(device.ok());
    auto session = create_ort_session(test_model("mobileclip2_text.onnx"), *device);
    ASSERT_TRUE(session.ok()) << session.error().message;
    EXPECT_EQ(session->GetInputCount(), 1u);
    // One row in gives one embedding of 512 values out.
    EXPECT_EQ(run_text_encoder_once(*session), (std::vector<int64_t>{1, 512}));
  }
}

TEST(OrtSession, CoreMlIsRefusedBeforeTheFileIsLookedAt) {
  for (const auto mode : {CoreMlMode::All, CoreMlMode::CpuAndGpu, CoreMlMode::CpuOnly}) {
    // An existing and a missing file must give the same message. If the path were checked first,
    // the missing one would report a load failure instead.
    for (const char* name : {"mobileclip2_text.onnx", "no_such_model.onnx"}) {
      auto session = create_ort_session(test_model(name), OrtDevice::coreml(mode));
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().message,
                "device requests Core ML, but Core ML is only supported on macOS for the ORT "
                "backend");
    }
  }
}

TEST(OrtSession, MissingFileNamesThePathTwice) {
  const auto path = test_model("no_such_model.onnx");
  auto session = create_ort_session(path, OrtDevice::cpu());
  ASSERT_FALSE(session.ok());
  // The path appears once in the general prefix and once in the cause after it.
  EXPECT_EQ(session.error().message, "failed to load ONNX model " + path.string() + ": File at `" +
                                         path.string() + "` does not exist");
}

TEST(OrtSession, UnloadableFilesCarryOnnxRuntimesMessage) {
  // A corrupt file and a directory both exist, so ONNX Runtime itself refuses them.
  for (const auto& path : {test_model("not_a_model.onnx"), test_model("")}) {
    SCOPED_TRACE(path);
    auto session = create_ort_session(path, OrtDevice::automatic());
    ASSERT_FALSE(session.ok());
    const std::string prefix = "failed to load ONNX model " + path.string() + ": ";
    const std::string& message = session.error().message;
    // The prefix ends with a colon and a space, so the size check below proves that some cause
    // follows it.
    ASSERT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_GT(message.size(), prefix.size());
    // This wording belongs to the missing-file check, so its absence shows that the failure came
    // from a later step.
    EXPECT_EQ(message.find("does not exist"), std::string::npos);
  }
}

TEST(OrtEnvironment, IsSetUpOnceAcrossThreads) {
  // Sized before the threads start and never resized, so each thread can hold a reference to its
  // own slot and write it without a lock.
  std::vector<Ort::Env*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      init_ort_environment();
      slot = &ort_environment();
    });
  }
  for (auto& thread : threads) thread.join();
  // The joins above make the slots readable here. Eight equal addresses mean that all threads got
  // the same environment.
  for (auto* env : seen) EXPECT_EQ(env, seen.front());
}

TEST(GuardOrtStep, TurnsRuntimeFailuresIntoErrorValues) {
  auto session = create_ort_session(test_model("mobileclip2_text.onnx"), OrtDevice::cpu());
  ASSERT_TRUE(session.ok());
  // Fetching an output the model does not have makes ONNX Runtime throw.
  auto failed = guard_ort_step("failed to run text ONNX model", [&] {
    std::array<int64_t, 77> ids{};
    const std::array<int64_t, 2> shape{1, 77};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    auto input = Ort::Value::CreateTensor<int64_t>(memory, ids.data(), ids.size(), shape.data(),
                                                   shape.size());
    const char* input_names[] = {"input_ids"};
    const char* output_names[] = {"no_such_output"};
    // The throw happens inside Run, so size() is never reached; it only gives the step a plain
    // return type.
    return session->Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1).size();
  });
  ASSERT_FALSE(failed.ok());
  const std::string prefix = "failed to run text ONNX model: ";
  EXPECT_EQ(failed.error().message.substr(0, prefix.size()), prefix);
  EXPECT_NE(failed.error().message.find("no_such_output"), std::string::npos);

  // Standard exceptions are caught as well as ONNX Runtime's own. The step's name, a colon and
  // what() make up the message.
  auto standard = guard_ort_step("step", []() -> int { throw std::length_error("too long"); });
  ASSERT_FALSE(standard.ok());
  EXPECT_EQ(standard.error().message, "step: too long");

  // A step that returns nothing yields a bare Status, while one with a result yields a value to
  // dereference.
  Status fine = guard_ort_step("step", [] {});
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(*guard_ort_step("step", [] { return 42; }), 42);
}

}  // namespace
}  // namespace orvane::cortex::service
