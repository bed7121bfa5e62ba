/*
 * Pins down the table that describes each segmentation model, the loader that turns a set
 * directory, a description and a device choice into an ONNX Runtime session, the all-zero image
 * features, and the reader that copies a named output. The loader tests start from a complete set
 * and then change one thing at a time: the device, a missing or odd file, an undeclared name,
 * unreadable contents. Messages are compared in full, except where a device or runtime failure
 * follows the prefix; there only the prefix counts.
 */
#include "service/segmentation/model_sessions.h"

#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "segmentation_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

namespace orvane::cortex::service::segmentation {
namespace {

using testing::model_set;

// The loader prints this choice as plain "cpu", without the adapter number, as the load failure
// test below expects.
const SegmentationDeviceChoice kCpu{SegmentationDeviceChoice::Kind::Cpu, 0};

TEST(ModelDescriptions, NameTheFilesAndTheRequiredInputsAndOutputs) {
  const ModelDescription& encoder = model_description(ModelRole::Encoder);
  EXPECT_EQ(encoder.onnx_file, "point_encoder.onnx");
  // Vector equality checks the order as well as the names. These three outputs are also the first
  // three inputs of the decoder, spelled alike, so a rename has to be made on both sides.
  EXPECT_EQ(encoder.output_names,
            (std::vector<std::string_view>{"image_embed", "high_res_feats_0", "high_res_feats_1"}));
  const ModelDescription& decoder = model_description(ModelRole::Decoder);
  EXPECT_EQ(decoder.onnx_file, "point_decoder.onnx");
  EXPECT_EQ(decoder.input_names,
            (std::vector<std::string_view>{"image_embed", "high_res_feats_0", "high_res_feats_1",
                                           "point_coords", "point_labels", "mask_input",
                                           "has_mask_input"}));
  EXPECT_EQ(decoder.output_names, (std::vector<std::string_view>{"mask_logits", "iou_scores"}));
  EXPECT_EQ(model_description(ModelRole::Head).onnx_file, "people_sky_head.onnx");
  EXPECT_EQ(model_description(ModelRole::Subject).onnx_file, "subject_masks.onnx");
  EXPECT_EQ(model_description(ModelRole::SkyHead).input_names,
            (std::vector<std::string_view>{"image_embed", "high_res_feats_0", "high_res_feats_1",
                                           "pixel_values"}));
  // The DirectML memory arena stays on only for the decoder and the head.
  for (const auto role : {ModelRole::Encoder, ModelRole::Decoder, ModelRole::Head,
                          ModelRole::Subject, ModelRole::SkyHead}) {
    // Looking a role up must give back the entry of that same role; this catches a table whose
    // rows are out of step with the enum.
    EXPECT_EQ(model_description(role).role, role);
    EXPECT_EQ(model_description(role).directml_memory_arena,
              role == ModelRole::Decoder || role == ModelRole::Head);
  }
  EXPECT_EQ(model_role_text(ModelRole::SkyHead), "sky_head");
  EXPECT_EQ(model_role_text(ModelRole::Subject), "subject");
}

TEST(LoadSegmentationSession, LoadsEveryModelOfTheCompleteSetOnTheCpu) {
  for (const auto role : {ModelRole::Encoder, ModelRole::Decoder, ModelRole::Head,
                          ModelRole::Subject, ModelRole::SkyHead}) {
    SCOPED_TRACE(model_role_text(role));
    auto session = load_segmentation_session(model_set("complete"), model_description(role), kCpu);
    // An assertion rather than an expectation, because the next line dereferences the result and a
    // failed load holds no session.
    ASSERT_TRUE(session.ok()) << session.error().message;
    // The loader itself refuses a model that lacks a described input. Equal counts add the other
    // half: the model has no further input that the description leaves out, which a run would then
    // fail to feed.
    EXPECT_EQ(session->GetInputCount(), model_description(role).input_names.size());
  }
}

TEST(LoadSegmentationSession, DirectMlIsRequiredAndHasNoCpuFallback) {
  for (const std::int32_t adapter : {0, 3}) {
    const SegmentationDeviceChoice device{SegmentationDeviceChoice::Kind::DirectMl, adapter};
    // The complete set loads on the CPU, so the files cannot be the cause of this failure; only
    // the device differs.
    auto session = load_segmentation_session(model_set("complete"),
                                             model_description(ModelRole::Encoder), device);
    ASSERT_FALSE(session.ok());
    // Two adapter numbers show that the message carries the requested one: adapter 3 must give
    // "directml:3". The text after the colon is not compared.
    const std::string prefix =
        "failed to register the directml:" + std::to_string(adapter) + " execution provider: ";
    EXPECT_TRUE(testing::StartsWith(session.error().message, prefix));
  }
}

TEST(LoadSegmentationSession, RefusesMissingFilesAndUndeclaredNames) {
  // {path} stands for the model file of the set.
  struct Case {
    const char* set;
    ModelRole role;
    std::string message;
  };
  // The first three cases fail on the file and the last two on the names inside a file that did
  // load. A directory under the model's name gets the same message as no file. A name failure
  // lists what the model does have, so a misnamed export can be recognised from the message alone.
  const std::vector<Case> cases{
      {"no_sky_head", ModelRole::SkyHead, "segmentation sky_head model {path} does not exist"},
      {"encoder_is_directory", ModelRole::Encoder,
       "segmentation encoder model {path} does not exist"},
      {"no_such_set", ModelRole::Decoder, "segmentation decoder model {path} does not exist"},
      {"encoder_input_named_image", ModelRole::Encoder,
       "{path} has no input \"pixel_values\"; inputs: [\"image\"]"},
      {"decoder_no_iou_scores", ModelRole::Decoder,
       "{path} has no output \"iou_scores\"; outputs: [\"mask_logits\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const ModelDescription& description = model_description(c.role);
    auto session = load_segmentation_session(model_set(c.set), description, kCpu);
    ASSERT_FALSE(session.ok());
    std::string expected = c.message;
    // The 6 is the length of "{path}". Each case needs the placeholder: without it find returns
    // npos and replace throws std::out_of_range. The path can only be filled in here, since it
    // depends on where the sets lie.
    expected.replace(expected.find("{path}"), 6,
                     (model_set(c.set) / description.onnx_file).string());
    EXPECT_EQ(session.error().message, expected);
  }
}

// ONNX Runtime would wait on a FIFO for ever and read a device without end: only a regular
// file reaches it.
TEST(LoadSegmentationSession, AModelFileThatIsNotARegularFileCountsAsMissing) {
  // Lambdas without captures convert to plain function pointers, so both ways of making the file
  // fit in one array.
  const std::pair<const char*, void (*)(const std::filesystem::path&)> kinds[] = {
      {"a FIFO", [](const std::filesystem::path& p) { orvane::testing::make_fifo(p); }},
      {"a link to /dev/zero",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    // A new directory for each kind, since both create a file of the same name and the second
    // would otherwise collide with the first.
    orvane::testing::TempDir dir;
    const ModelDescription& description = model_description(ModelRole::Encoder);
    const auto path = dir.path() / description.onnx_file;
    make(path);
    // The link exists and can be opened, so a test for mere existence would let it through; the
    // type of its target, a character device, has to decide.
    auto session = load_segmentation_session(dir.path(), description, kCpu);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message,
              "segmentation encoder model " + path.string() + " does not exist");
  }
}

TEST(LoadSegmentationSession, AFileOnnxRuntimeCannotLoadNamesPathAndDevice) {
  const auto path = model_set("encoder_not_a_model") / "point_encoder.onnx";
  auto session = load_segmentation_session(model_set("encoder_not_a_model"),
                                           model_description(ModelRole::Encoder), kCpu);
  ASSERT_FALSE(session.ok());
  // This message differs from the "does not exist" one: the file passed the checks on its type and
  // failed only when the runtime parsed it.
  EXPECT_TRUE(testing::StartsWith(session.error().message,
                                  "failed to load " + path.string() + " on cpu: "));
  // ONNX Runtime read the file through its checked descriptor; its words name the file.
  EXPECT_EQ(session.error().message.find("/proc/self/fd"), std::string::npos)
      << session.error().message;
}

TEST(ZeroImageFeatures, HoldZerosInTheEncoderShapes) {
  auto features = zero_image_features();
  ASSERT_TRUE(features.ok()) << features.error().message;
  // Ort::Value can be moved but not copied, so the table holds pointers into the features; they
  // stay valid while the result above lives. The shapes are those the decoder takes as image
  // input, with batch size 1.
  const std::array<std::pair<const Ort::Value*, std::vector<std::int64_t>>, 3> values{{
      {&(*features)->image_embed, {1, 256, 64, 64}},
      {&(*features)->high_res_feats_0, {1, 32, 256, 256}},
      {&(*features)->high_res_feats_1, {1, 64, 128, 128}},
  }};
  for (const auto& [value, shape] : values) {
    auto view = view_float_tensor(*value);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->shape, shape);
    // An assertion stops at the first wrong element. With an expectation, a bad tensor of 32 x 256
    // x 256 values could report about two million failures.
    for (const float v : view->values) ASSERT_EQ(v, 0.0F);
  }
}

// Builds one float and one integer output of the same shape [1, 2], so a test can make the type or
// the shape fail without the other.
RunOutputs outputs_of_kinds() {
  RunOutputs outputs;
  Ort::AllocatorWithDefaultOptions allocator;
  const std::array<std::int64_t, 2> shape{1, 2};
  Ort::Value floats = Ort::Value::CreateTensor<float>(allocator, shape.data(), shape.size());
  // A tensor made from an allocator starts with undefined contents, so both floats are written.
  // The integers stay unset because the tests use only their type.
  floats.GetTensorMutableData<float>()[0] = 1.5F;
  floats.GetTensorMutableData<float>()[1] = -2.0F;
  Ort::Value ints = Ort::Value::CreateTensor<std::int32_t>(allocator, shape.data(), shape.size());
  // Names and values are matched by position, so they must be added in the same order.
  outputs.names = {"floats", "ints"};
  outputs.values.push_back(std::move(floats));
  outputs.values.push_back(std::move(ints));
  return outputs;
}

TEST(ReadModelOutput, CopiesAFloatOutputOfTheExpectedShape) {
  const RunOutputs outputs = outputs_of_kinds();
  auto tensor = read_model_output(outputs, "head", "floats", {1, 2});
  ASSERT_TRUE(tensor.ok()) << tensor.error().message;
  // Both numbers are exact in binary, so the copy can be compared without a tolerance.
  EXPECT_EQ(tensor->data(), (std::vector<float>{1.5F, -2.0F}));
}

TEST(ReadModelOutput, NamesTheModelAndTheOutputInEachFailure) {
  const RunOutputs outputs = outputs_of_kinds();
  struct Case {
    const char* model;
    const char* name;
    std::vector<std::uint64_t> expected;
    const char* message;
  };
  // One case for each step of the reader: finding the name, checking the element type, checking
  // the shape. The integer output has the expected shape, so only its type can fail. [1, 1, 2]
  // holds two elements just as [1, 2] does, so comparing element counts would not be enough.
  const std::vector<Case> cases{
      {"head", "center_logits", {1, 2}, "missing head output center_logits"},
      {"S3OD",
       "ints",
       {1, 2},
       "S3OD output ints is not a float32 tensor: the tensor holds "
       "32-bit integers"},
      {"sky head",
       "floats",
       {1, 1, 2},
       "sky head output floats has shape [1, 2], expected [1, 1, 2]"},
  };
  for (const Case& c : cases) {
    auto tensor = read_model_output(outputs, c.model, c.name, c.expected);
    ASSERT_FALSE(tensor.ok());
    EXPECT_EQ(tensor.error().message, c.message);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::segmentation
