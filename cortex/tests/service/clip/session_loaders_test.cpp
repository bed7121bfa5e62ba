// The encoder session loaders against generated models: every declared-value rule has a
// model that breaks it, and the first broken rule names the fault.

#include "service/clip/session_loaders.h"
#include "service/clip/clip_adapters.h"
#include "tests/support/clip_test_support.h"

#include <gtest/gtest.h>

namespace orvane::cortex::service::clip {
namespace {

using testing::test_model;

// Loads ONNX models under expectations they do not meet and compares the loader's error with the
// exact text. A table of LoaderCase rows drives this: load_error picks the loader, passes on the
// row's numbers and reduces the result to a string, where empty means the model was accepted.
// Further tests cover failures to create a session, what is kept from accepted models, loaders
// that are called repeatedly, and the parsing of adapter ids. Sessions are created but no
// inference is run, so the checks rest on what the models declare.
enum class Loader { text, vision, multimodal };

// dim is used by all three loaders, but size only by the vision and multimodal ones, so the 256 in
// the text rows has no effect.
struct LoaderCase {
  Loader loader;
  const char* model;
  EngineAdapter adapter;  // text loader only
  std::uint32_t size;
  std::uint32_t dim;
  const char* message;
};

// Returns an empty string for an accepted model. Each row of the table expects a non-empty
// message, so a model that is wrongly accepted shows up as a mismatch.
std::string load_error(const LoaderCase& c) {
  const auto path = test_model(c.model);
  switch (c.loader) {
    case Loader::text: {
      auto s = load_text_session(path, ort::OrtDevice::cpu(), c.dim, c.adapter);
      return s ? "" : s.error().message;
    }
    case Loader::vision: {
      auto s = load_vision_session(path, ort::OrtDevice::cpu(), c.size, c.dim);
      return s ? "" : s.error().message;
    }
    case Loader::multimodal: {
      auto s = load_multimodal_session(path, ort::OrtDevice::cpu(), c.size, c.dim);
      return s ? "" : s.error().message;
    }
  }
  // Each case above returns, so this is reached only for a value outside the three enumerators.
  return "";
}

// For the text loader these two differ in the id type they demand: Int64 for kMobile and Int32 for
// kSiglip. Swapping them turns a good model into a type error.
constexpr auto kMobile = EngineAdapter::mobileclip2_openclip;
constexpr auto kSiglip = EngineAdapter::siglip2_openclip;

TEST(SessionLoaders, EveryRuleNamesTheFault) {
  // A shape value of -1 is a dimension the model leaves open. That is accepted for the batch but
  // not for the text length, so [-1, -1] fails against [batch, 77], while the multimodal ids may
  // leave both open. Some rows use a good model with wrong numbers: jina_multimodal.onnx fails at
  // size 256 because it declares 512. A vision model given to the text loader is wrong in type and
  // in shape, and the type is reported.
  const LoaderCase cases[] = {
      {Loader::text, "text_two_inputs.onnx", kMobile, 256, 512,
       "unexpected text model input count 2, expected 1"},
      {Loader::text, "text_two_outputs.onnx", kMobile, 256, 512,
       "unexpected text model output count 2, expected 1"},
      {Loader::text, "text_sequence_input.onnx", kMobile, 256, 512,
       "text model input is not a tensor"},
      {Loader::text, "siglip2_text.onnx", kMobile, 256, 768,
       "unexpected text input tensor type Int32, expected Int64"},
      {Loader::text, "mobileclip2_text.onnx", kSiglip, 256, 512,
       "unexpected text input tensor type Int64, expected Int32"},
      {Loader::text, "mobileclip2_vision.onnx", kMobile, 256, 512,
       "unexpected text input tensor type Float32, expected Int64"},
      {Loader::text, "text_dynamic_length.onnx", kMobile, 256, 512,
       "unexpected text input shape [-1, -1], expected [batch, 77]"},
      {Loader::text, "siglip2_text.onnx", EngineAdapter::jina_clip_v2_onnx_int8, 256, 768,
       "unexpected text input tensor type Int32, expected Int64"},
      {Loader::text, "text_sequence_output.onnx", kMobile, 256, 512,
       "text model output is not a tensor"},
      {Loader::text, "text_float64_output.onnx", kMobile, 256, 512,
       "unexpected text output tensor type Float64, expected Float32"},
      {Loader::text, "text_output_256.onnx", kMobile, 256, 512,
       "unexpected text output shape [-1, 256], expected [batch, 512]"},
      {Loader::text, "siglip2_text.onnx", kSiglip, 256, 512,
       "unexpected text output shape [-1, 768], expected [batch, 512]"},

      {Loader::vision, "text_two_inputs.onnx", kMobile, 256, 512,
       "unexpected vision model input count 2, expected 1"},
      {Loader::vision, "text_two_outputs.onnx", kMobile, 256, 512,
       "unexpected vision model output count 2, expected 1"},
      {Loader::vision, "text_sequence_input.onnx", kMobile, 256, 512,
       "vision model input is not a tensor"},
      {Loader::vision, "mobileclip2_text.onnx", kMobile, 256, 512,
       "unexpected vision input tensor type Int64, expected Float32"},
      {Loader::vision, "vision_size_224.onnx", kMobile, 256, 512,
       "unexpected vision input shape [-1, 3, 224, 224], expected [batch, 3, 256, 256]"},
      {Loader::vision, "vision_sequence_output.onnx", kMobile, 256, 512,
       "vision model output is not a tensor"},
      {Loader::vision, "vision_float64_output.onnx", kMobile, 256, 512,
       "unexpected vision output tensor type Float64, expected Float32"},
      {Loader::vision, "vision_output_256.onnx", kMobile, 256, 512,
       "unexpected vision output shape [-1, 256], expected [batch, 512]"},

      {Loader::multimodal, "mobileclip2_vision.onnx", kMobile, 512, 1024,
       "multimodal model is missing input_ids input"},
      // Presence is checked before types: these ids are Int32 as well.
      {Loader::multimodal, "multimodal_no_pixel_values.onnx", kMobile, 512, 1024,
       "multimodal model is missing pixel_values input"},
      {Loader::multimodal, "multimodal_sequence_ids.onnx", kMobile, 512, 1024,
       "input_ids input is not a tensor"},
      {Loader::multimodal, "multimodal_int32_ids.onnx", kMobile, 512, 1024,
       "unexpected input_ids tensor type Int32, expected Int64"},
      {Loader::multimodal, "multimodal_ids_rank3.onnx", kMobile, 512, 1024,
       "unexpected input_ids shape [-1, -1, 1], expected [batch, sequence]"},
      {Loader::multimodal, "multimodal_sequence_pixels.onnx", kMobile, 512, 1024,
       "pixel_values input is not a tensor"},
      {Loader::multimodal, "multimodal_float64_pixels.onnx", kMobile, 512, 1024,
       "unexpected pixel_values tensor type Float64, expected Float32"},
      {Loader::multimodal, "jina_multimodal.onnx", kMobile, 256, 1024,
       "unexpected pixel_values shape [-1, 3, 512, 512], expected [batch, 3, 256, 256]"},
      {Loader::multimodal, "multimodal_no_text_output.onnx", kMobile, 512, 1024,
       "multimodal model is missing \"l2norm_text_embeddings\" output"},
      {Loader::multimodal, "multimodal_no_image_output.onnx", kMobile, 512, 1024,
       "multimodal model is missing \"l2norm_image_embeddings\" output"},
      {Loader::multimodal, "multimodal_sequence_text_output.onnx", kMobile, 512, 1024,
       "multimodal output is not a tensor"},
      {Loader::multimodal, "multimodal_float64_text_output.onnx", kMobile, 512, 1024,
       "unexpected multimodal output tensor type Float64, expected Float32"},
      {Loader::multimodal, "multimodal_output_512.onnx", kMobile, 512, 1024,
       "unexpected multimodal output shape [-1, 512], expected [batch, 1024]"},
  };
  for (const auto& c : cases) {
    // Names the model in a failure message, since a mismatch does not stop the loop and the rows
    // share one EXPECT line.
    SCOPED_TRACE(c.model);
    EXPECT_EQ(load_error(c), c.message);
  }
}

// These errors arise before any declared value can be checked, so they carry no text, vision or
// multimodal wording and are the same for all three loaders.
TEST(SessionLoaders, SessionCreationFailuresComeBackUnchanged) {
  const auto path = test_model("no_such_model.onnx").string();
  const std::string missing =
      "failed to load ONNX model " + path + ": File at `" + path + "` does not exist";
  EXPECT_EQ(load_error({Loader::text, "no_such_model.onnx", kMobile, 256, 512, ""}), missing);
  EXPECT_EQ(load_error({Loader::vision, "no_such_model.onnx", kMobile, 256, 512, ""}), missing);
  EXPECT_EQ(load_error({Loader::multimodal, "no_such_model.onnx", kMobile, 512, 1024, ""}),
            missing);
  // The same file loads on the cpu device in the tests below, so this refusal comes from the
  // device alone. The expected text is the one given on platforms other than macOS.
  auto coreml = load_text_session(test_model("mobileclip2_text.onnx"),
                                  ort::OrtDevice::coreml(ort::CoreMlMode::All), 512, kMobile);
  ASSERT_FALSE(coreml.ok());
  EXPECT_EQ(coreml.error().message,
            "device requests Core ML, but Core ML is only supported on macOS for the ORT backend");
}

TEST(SessionLoaders, AcceptedModelsKeepTheirNamesAndFixedBatch) {
  // Holds the whole load result, so a failed load is kept as a value and reported in the loop
  // under its own trace.
  struct Accepted {
    base::Result<EncoderSession> session;
    const char* input;
    const char* output;
    std::optional<std::uint64_t> fixed_batch;
  };
  // The input and output names differ between the models, for example "input_ids" and "text", so
  // the loader has to take them from the model. An open batch gives no fixed batch, and a declared
  // batch of 1 gives 1.
  Accepted accepted[] = {
      {load_text_session(test_model("mobileclip2_text.onnx"), ort::OrtDevice::cpu(), 512, kMobile),
       "input_ids", "text_embeds", std::nullopt},
      {load_text_session(test_model("siglip2_text.onnx"), ort::OrtDevice::cpu(), 768, kSiglip),
       "text", "embedding", std::nullopt},
      {load_text_session(test_model("text_fixed_batch_1.onnx"), ort::OrtDevice::cpu(), 512,
                         kMobile),
       "input_ids", "text_embeds", 1},
      {load_vision_session(test_model("vision_fixed_batch_1.onnx"), ort::OrtDevice::cpu(), 256,
                           512),
       "pixel_values", "image_embeds", 1},
      {load_vision_session(test_model("siglip2_vision.onnx"), ort::OrtDevice::cpu(), 256, 768),
       "image", "embedding", std::nullopt},
  };
  for (auto& a : accepted) {
    SCOPED_TRACE(a.input);
    // Has to stop the test on failure, because the lines below read the session through the
    // result.
    ASSERT_TRUE(a.session.ok()) << a.session.error().message;
    EXPECT_EQ(a.session->input_name, a.input);
    EXPECT_EQ(a.session->output_name, a.output);
    EXPECT_EQ(a.session->fixed_batch, a.fixed_batch);
  }
  // Only acceptance is checked here: the multimodal loader demands fixed input and output names,
  // so a successful load already proves that they are present.
  for (const char* model : {"jina_multimodal.onnx", "multimodal_mixed.onnx"}) {
    auto multimodal = load_multimodal_session(test_model(model), ort::OrtDevice::cpu(), 512, 1024);
    EXPECT_TRUE(multimodal.ok()) << model << ": " << multimodal.error().message;
  }
}

TEST(SessionLoaders, SlotLoadersCanBeCalledAgain) {
  // The loader keeps its path, device, dimension and adapter, so it can create a session again
  // without new arguments. A slot needs this when a request follows an idle unload.
  auto loader =
      text_session_loader(test_model("mobileclip2_text.onnx"), ort::OrtDevice::cpu(), 512, kMobile);
  auto first = loader();
  auto second = loader();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(&first->session, &second->session);
}

TEST(EngineAdapters, ParseExactIdsOnly) {
  // A copy of the first catalogue profile in which only the adapter id is changed. The refused
  // cases expect its name in the message, so they depend on which profile stands first.
  embedding::SemanticModelProfile profile = embedding::MODEL_PROFILES[0];
  // siglip2-coreml-native belongs here because parsing accepts it; preparing the ONNX engine is
  // the step that refuses it.
  const std::pair<const char*, EngineAdapter> known[] = {
      {"mobileclip2-openclip", EngineAdapter::mobileclip2_openclip},
      {"jina-clip-v2-onnx-int8", EngineAdapter::jina_clip_v2_onnx_int8},
      {"siglip2-openclip", EngineAdapter::siglip2_openclip},
      {"siglip2-coreml-native", EngineAdapter::siglip2_coreml_native}};
  for (const auto& [id, adapter] : known) {
    profile.engine_profile_id = id;
    auto parsed = parse_engine_adapter(profile);
    ASSERT_TRUE(parsed.ok()) << id;
    EXPECT_EQ(*parsed, adapter);
    // Checks the way back as well, so the id table and the parser cannot drift apart for these
    // four adapters.
    EXPECT_EQ(engine_profile_id(adapter), id);
  }
  // Matching is case-sensitive, so "SigLIP2-openclip" is unknown. The second id holds two quotes
  // and one backslash, and each gets a backslash before it in the message. An empty id is shown as
  // a bare pair of quotes.
  const std::pair<const char*, const char*> refused[] = {
      {"SigLIP2-openclip", "\"SigLIP2-openclip\""},
      {"clip \"v1\"\\x", "\"clip \\\"v1\\\"\\\\x\""},
      {"", "\"\""}};
  for (const auto& [id, quoted] : refused) {
    profile.engine_profile_id = id;
    auto parsed = parse_engine_adapter(profile);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message,
              std::string("semantic model profile mobileclip2-s2-en requests unsupported engine "
                          "adapter ") +
                  quoted);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::clip
