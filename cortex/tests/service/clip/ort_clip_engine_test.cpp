// The prepared CLIP engine on generated models: preparation with a test catalogue, its
// failures in order, and the text and image operations of the three adapter shapes.

#include "service/clip/clip_session_runs.h"
#include "service/clip/image_encoding.h"
#include "service/clip/image_preprocess.h"
#include "service/clip/ort_clip.h"
#include "service/clip/text_encoding.h"
#include "service/ort/ort_device.h"
#include "service/ort/ort_session.h"
#include "tests/support/clip_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvane::cortex::service::clip {
namespace {

using testing::ClipProfileSpec;
using testing::InstalledClipModel;
using testing::kClipRevision;
using testing::solid_image;
using testing::vector_length;

// Installs small generated CLIP models on disk, prepares engines from them, and checks exact
// messages, slot states and vectors against separately computed values. Tests of a working engine
// go through prepare(), which turns a failed preparation into an exception; tests that need the
// error or a changed service config call prepare_ort_clip_engine themselves. Preparation leaves
// the encoder slots unloaded, the first request loads one, and encoder_residency() shows the
// change. A log capture has to exist before the engine is prepared, or its line is missed. The
// remaining tests go below the engine to the tokenizer loader, the chunking, the multimodal run
// and the two encoder functions.
std::unique_ptr<OrtClipEngine> prepare(
    const InstalledClipModel& model,
    config::EncoderResidencyConfig residency = InstalledClipModel::residency()) {
  auto engine = prepare_ort_clip_engine(model.config(), residency, model.catalogue());
  if (!engine) throw std::runtime_error(engine.error().message);
  return std::move(engine).value();
}

// Keeps the order of the events and drops those of other targets, so a test can count lines
// without being disturbed by logging elsewhere.
std::vector<std::string> messages(const logging::LogCapture& log, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& event : log.events_for(target)) out.push_back(event.message);
  return out;
}

// Puts a backslash before each regex metacharacter, so "a.b" becomes "a\.b". In the replacement,
// $& is the matched character. Model paths contain dots and the device text contains parentheses,
// which would otherwise act as wildcards and groups.
std::string regex_escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// "prepared ORT clip profile {head} (profile validation N ms, ORT environment N ms,
// tokenizer N ms); {tail}" with whole milliseconds.
bool is_prepared_line(const std::string& line, const std::string& head, const std::string& tail) {
  // regex_match must cover the whole line, so extra text before or after fails. Only the three
  // durations are left open, since they change from run to run; \d+ refuses fractions and signs.
  return std::regex_match(
      line,
      std::regex("prepared ORT clip profile " + regex_escaped(head) +
                 R"( \(profile validation \d+ ms, ORT environment \d+ ms, tokenizer \d+ ms\); )" +
                 regex_escaped(tail)));
}

// Compares each component with an absolute tolerance of 1e-5, for rows that come from differently
// shaped runs and may differ in rounding.
void expect_rows_near(const std::vector<embedding::Embedding>& a,
                      const std::vector<embedding::Embedding>& b) {
  // A failed ASSERT returns from this helper only and the calling test goes on. Here it keeps the
  // indexing below inside both vectors.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].size(), b[i].size());
    for (std::size_t j = 0; j < a[i].size(); ++j) EXPECT_NEAR(a[i][j], b[i][j], 1e-5) << i;
  }
}

// The service device becomes auto while the text slot stays on cpu, so the expected residency and
// log line show two different devices in one engine.
TEST(PrepareOrtClip, DescribesTheModelAndCreatesUnloadedSlots) {
  InstalledClipModel model(testing::mobileclip_spec());
  logging::LogCapture log;
  auto residency = InstalledClipModel::residency();
  residency.vision_device.reset();  // falls back to the service device
  auto config = model.config();
  config.device = "auto";
  auto engine = prepare_ort_clip_engine(config, residency, model.catalogue());
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  const std::string automatic = "auto (DirectML preferred, CPU fallback)";

  // The embedding and native dimensions are both 512 because this profile only normalizes its
  // output; a truncating profile would show two different numbers.
  const embedding::SemanticModelInfo expected{"tiny-mobileclip",
                                              "tiny/mobileclip:s2",
                                              std::string(kClipRevision),
                                              "mobileclip2-openclip",
                                              "en",
                                              512,
                                              512,
                                              256,
                                              "l2_normalize",
                                              automatic,
                                              model.root().string(),
                                              ""};
  EXPECT_EQ((*engine)->model_info(), expected);
  // Both accessors give the model identifier, not the profile key "tiny-mobileclip" that the log
  // line uses.
  EXPECT_EQ((*engine)->model_name(), "tiny/mobileclip:s2");
  EXPECT_EQ((*engine)->model_id(), "tiny/mobileclip:s2");
  // Available means prepared, not loaded: these hold while both slots below still report false,
  // because no session is created before the first request.
  EXPECT_TRUE((*engine)->is_prepared());
  EXPECT_TRUE((*engine)->is_available());
  EXPECT_EQ((*engine)->unavailable_reason(), std::nullopt);
  EXPECT_EQ((*engine)->encoder_residency(),
            (std::vector<embedding::EncoderResidencyStatus>{{"text", false, "cpu", 0},
                                                            {"image", false, automatic, 0}}));

  const auto lines = messages(log, kOrtClipTarget);
  // Preparation logs a single line for the whole engine, not one per slot. The ASSERT also
  // protects the lines[0] accesses that follow.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_prepared_line(
      lines[0], "tiny-mobileclip (mobileclip2-openclip) from " + model.root().string(),
      "the text encoder loads on cpu and the image encoder on auto "
      "(DirectML preferred, CPU fallback) at first use"))
      << lines[0];
  EXPECT_EQ(log.events_for(kOrtClipTarget)[0].level, spdlog::level::info);
}

// A multimodal model serves text and images from one session, so there is one slot, and the vision
// device decides where it loads.
TEST(PrepareOrtClip, MultimodalModelsHaveOneSlotOnTheVisionDevice) {
  InstalledClipModel model(testing::jina_spec());
  logging::LogCapture log;
  auto residency = InstalledClipModel::residency();
  // Device names are normalized when parsed: "DML:3" has to come back as "directml:3" in the
  // provider, the slot status and the log line.
  residency.vision_device = "DML:3";
  auto engine = prepare(model, residency);
  EXPECT_EQ(engine->model_info().provider, "directml:3");
  EXPECT_EQ(engine->model_info().embedding_dimension, 512u);
  // The model puts out 1024 values per row and the engine keeps 512 of them, so the two dimensions
  // differ here.
  EXPECT_EQ(engine->model_info().native_embedding_dimension, 1024u);
  EXPECT_EQ(engine->model_info().language, "multilingual");
  EXPECT_EQ(
      engine->encoder_residency(),
      (std::vector<embedding::EncoderResidencyStatus>{{"multimodal", false, "directml:3", 0}}));
  const auto lines = messages(log, kOrtClipTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_prepared_line(lines[0],
                               "tiny-jina (jina-clip-v2-onnx-int8) from " + model.root().string(),
                               "the multimodal session loads on directml:3 at first use"))
      << lines[0];
}

// Changes only the adapter id and leaves all the files in place, so a failure can be put down to
// the choice of adapter.
ClipProfileSpec with_engine(ClipProfileSpec spec, const char* engine_profile_id) {
  spec.engine_profile_id = engine_profile_id;
  return spec;
}

// Removes each file that has the role, leaving a profile that defines no such asset. The spec is
// taken by value, so the caller's copy is unchanged.
ClipProfileSpec without_role(ClipProfileSpec spec, embedding::AssetRole role) {
  std::erase_if(spec.files, [&](const testing::ModelFile& f) { return f.role == role; });
  return spec;
}

// The expected messages also fix how the checks compare values. A configured revision must match
// exactly: the same revision with one trailing space is refused, and the space shows up in the
// message as a double blank.
TEST(PrepareOrtClip, FailsAtTheFirstFailingStepWithoutLogging) {
  InstalledClipModel good(testing::mobileclip_spec());
  // The inner quotes test the escaping: the message has to show the id in quotes with a backslash
  // before each quote inside it.
  InstalledClipModel unknown_engine(with_engine(testing::mobileclip_spec(), "clip-\"x\""));
  // This id is a known adapter, so it gets past parsing and is refused with a message of its own,
  // unlike the unknown id above.
  InstalledClipModel coreml_engine(
      with_engine(testing::mobileclip_spec(), "siglip2-coreml-native"));
  // The tokenizer lookup falls back to a vocab asset, so with neither present the expected message
  // names vocab, the last role tried.
  InstalledClipModel no_tokenizer(
      without_role(testing::mobileclip_spec(), embedding::AssetRole::tokenizer));
  InstalledClipModel no_vision(
      without_role(testing::mobileclip_spec(), embedding::AssetRole::vision_model));
  auto bad_tokenizer_spec = testing::mobileclip_spec();
  // Index 2 has to be the tokenizer entry of the spec. Its content becomes an ONNX file, so the
  // asset exists and can be read but does not parse as a tokenizer.
  bad_tokenizer_spec.files[2].source = testing::test_model("mobileclip2_text.onnx");
  InstalledClipModel bad_tokenizer(bad_tokenizer_spec);

  // Taken from the device parser itself, so the cases check that its message is passed on
  // unchanged and do not depend on its wording.
  const auto cuda = ort::parse_ort_device("cuda:0").error().message;
  // The change function edits fresh copies of the config and the residency, so no case sees what
  // an earlier one did.
  struct Case {
    const InstalledClipModel* model;
    std::function<void(config::SemanticEngineConfig&, config::EncoderResidencyConfig&)> change;
    std::string message;  // a trailing '*' matches any rest
  } cases[] = {
      {&good,
       [](auto&, auto& r) {
         // Two faults at once: the device message is expected, which fixes that the text device is
         // parsed before the idle time is checked.
         r.text_device = "cuda:0";
         r.text_idle_unload_seconds = -2;
       },
       cuda},
      {&good,
       [](auto& c, auto& r) {
         // With no vision device of its own the image encoder takes the service device, so the bad
         // value is reached through the service config.
         c.device = "cuda:0";
         r.vision_device.reset();
       },
       cuda},
      {&good, [](auto&, auto& r) { r.vision_device = "cuda:0"; }, cuda},
      {&good,
       [](auto& c, auto& r) {
         // Again two faults: the idle time is reported, so it has to be checked before the model
         // root is looked up.
         r.text_idle_unload_seconds = -2;
         c.model_root = "/nonexistent";
       },
       "idle unload time must be -1, 0, or positive, got -2"},
      {&good, [](auto&, auto& r) { r.vision_idle_unload_seconds = -5; },
       "idle unload time must be -1, 0, or positive, got -5"},
      {&good, [](auto& c, auto&) { c.model_root = "/nonexistent/root"; },
       "missing model root directory: /nonexistent/root"},
      {&good, [](auto& c, auto&) { c.model_id = "no-such-profile"; },
       "unknown semantic model profile no-such-profile"},
      {&good, [](auto& c, auto&) { c.revision = "ba95759a5bdbaca53e9111e2550a76ec09c8fd9e"; },
       "configured semantic model revision ba95759a5bdbaca53e9111e2550a76ec09c8fd9e does not "
       "match resolved profile revision " +
           std::string(kClipRevision) + " for tiny-mobileclip"},
      {&good, [](auto& c, auto&) { c.revision = std::string(kClipRevision) + " "; },
       "configured semantic model revision " + std::string(kClipRevision) +
           "  does not match resolved profile revision " + std::string(kClipRevision) +
           " for tiny-mobileclip"},
      {&unknown_engine, [](auto&, auto&) {},
       "semantic model profile tiny-mobileclip requests unsupported engine adapter "
       "\"clip-\\\"x\\\"\""},
      {&coreml_engine, [](auto&, auto&) {},
       "semantic model profile tiny-mobileclip uses adapter siglip2-coreml-native which is not yet "
       "wired for ONNX inference"},
      {&no_tokenizer, [](auto&, auto&) {},
       "semantic model profile tiny-mobileclip does not define a vocab asset"},
      {&bad_tokenizer, [](auto&, auto&) {}, "failed to load tokenizer: *"},
      {&no_vision, [](auto&, auto&) {},
       "semantic model profile tiny-mobileclip does not define a vision_model asset"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto config = c.model->config();
    auto residency = InstalledClipModel::residency();
    c.change(config, residency);
    // Created for each case just before preparation, so the check at the end of the loop sees the
    // events of this case alone.
    logging::LogCapture log;
    auto engine = prepare_ort_clip_engine(config, residency, c.model->catalogue());
    ASSERT_FALSE(engine.ok());
    // The empty check comes first because back() on an empty string is undefined.
    if (!c.message.empty() && c.message.back() == '*') {
      const auto prefix = c.message.substr(0, c.message.size() - 1);
      EXPECT_EQ(engine.error().message.substr(0, prefix.size()), prefix);
      // The text after the prefix depends on the tokenizer parser, so the test asks only that some
      // detail follows.
      EXPECT_GT(engine.error().message.size(), prefix.size());
    } else {
      EXPECT_EQ(engine.error().message, c.message);
    }
    // The prepared line belongs to success: a failure is reported through the result and leaves
    // nothing under this target.
    EXPECT_TRUE(log.events_for(kOrtClipTarget).empty());
  }
}

TEST(LoadTokenizer, TheFirstTokenizerAssetElseTheFirstVocabAsset) {
  auto spec = testing::mobileclip_spec();
  // Only the role changes. The same file is still installed, so loading succeeds only through the
  // vocab fallback.
  spec.files[2].role = embedding::AssetRole::vocab;
  InstalledClipModel vocab_only(spec);
  EXPECT_TRUE(load_tokenizer(vocab_only.profile(), vocab_only.root()).ok());
  EXPECT_TRUE(prepare_ort_clip_engine(vocab_only.config(), InstalledClipModel::residency(),
                                      vocab_only.catalogue())
                  .ok());
  InstalledClipModel model(testing::mobileclip_spec());
  // Removed after installation, so the profile still names the file and the failure comes from
  // opening it, not from the asset lookup.
  std::filesystem::remove(model.root() / "tokenizer.json");
  EXPECT_EQ(load_tokenizer(model.profile(), model.root()).error().message,
            "failed to load tokenizer: No such file or directory");
  // A directory in the file's place is a different failure from a missing file. Both expected
  // texts are the usual POSIX error strings, and neither contains the path.
  std::filesystem::create_directory(model.root() / "tokenizer.json");
  EXPECT_EQ(load_tokenizer(model.profile(), model.root()).error().message,
            "failed to load tokenizer: Is a directory");
}

// Runs the two-session shape from first request to refused input, with single calls as the
// reference for batches.
TEST(OrtClipEngine, EmbedsTextsAndImagesAsUnitVectors) {
  InstalledClipModel model(testing::mobileclip_spec());
  auto engine = prepare(model);
  auto one = engine->embed_text("a photo of a cat");
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_EQ(one->size(), 512u);
  EXPECT_NEAR(vector_length(*one), 1.0, 1e-5);

  const std::vector<std::string> texts{"a photo of a cat", "a dog", "x"};
  auto batch = engine->embed_text_batch(texts);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  std::vector<embedding::Embedding> singles;
  for (const auto& text : texts) singles.push_back(engine->embed_text(text).value());
  expect_rows_near(*batch, singles);
  // Without this check, a model or encoder that gave one constant row for any text would still
  // pass the comparison above.
  EXPECT_NE((*batch)[0], (*batch)[1]);

  auto image = engine->embed_image(solid_image(640, 480, 200));
  ASSERT_TRUE(image.ok()) << image.error().message;
  EXPECT_EQ(image->size(), 512u);
  EXPECT_NEAR(vector_length(*image), 1.0, 1e-5);
  // The two images differ in size, so they can share one batch tensor only after preprocessing has
  // brought both to the model's input size.
  const std::vector<embedding::RgbImage> images{solid_image(256, 256, 10),
                                                solid_image(300, 200, 250)};
  auto image_batch = engine->embed_image_batch(images);
  ASSERT_TRUE(image_batch.ok());
  expect_rows_near(*image_batch, {engine->embed_image(images[0]).value(),
                                  engine->embed_image(images[1]).value()});

  EXPECT_EQ(engine->embed_text_batch({}).error().message, "text batch must not be empty");
  // A text of blanks counts as empty, and the single call reports it at batch index 0, like a
  // batch of one.
  EXPECT_EQ(engine->embed_text("  ").error().message, "text at batch index 0 must not be empty");
  EXPECT_EQ(engine->embed_image(embedding::RgbImage{0, 10, {}}).error().message,
            "image must not be empty");
  EXPECT_EQ(engine->embed_image_batch({}).error().message, "image batch must not be empty");
  // Slot 0 is text and slot 1 is image. The successful calls loaded both, and the refused requests
  // in between did not unload them.
  const auto residency = engine->encoder_residency();
  EXPECT_TRUE(residency[0].loaded);
  EXPECT_TRUE(residency[1].loaded);
}

TEST(OrtClipEngine, AFixedBatchModelRunsOncePerItemInOrder) {
  // These models refuse any batch but 1, so a batch succeeds only when it is chunked.
  InstalledClipModel model(
      testing::mobileclip_spec("text_fixed_batch_1.onnx", "vision_fixed_batch_1.onnx"));
  auto engine = prepare(model);
  const std::vector<std::string> texts{"a photo of a cat", "a dog", "x"};
  auto batch = engine->embed_text_batch(texts);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  std::vector<embedding::Embedding> singles;
  for (const auto& text : texts) singles.push_back(engine->embed_text(text).value());
  // Exact equality is used here, unlike in the open-batch test: a chunk of one repeats the same
  // run as the single call, so no rounding difference is expected.
  EXPECT_EQ(*batch, singles);
  EXPECT_NE(singles[0], singles[1]);

  // Four different grey levels give each position its own input, so the index comparison below can
  // reveal rows that were swapped or repeated.
  const std::vector<embedding::RgbImage> images{solid_image(9, 9, 0), solid_image(9, 9, 80),
                                                solid_image(9, 9, 160), solid_image(9, 9, 240)};
  auto image_batch = engine->embed_image_batch(images);
  ASSERT_TRUE(image_batch.ok()) << image_batch.error().message;
  ASSERT_EQ(image_batch->size(), 4u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ((*image_batch)[i], engine->embed_image(images[i]).value()) << i;
  }
}

// Works on plain integers, without a model. With 40 items and no fixed batch, the chunks cover 0
// to 15, 16 to 31 and 32 to 39, which gives runs of 16, 16 and 8.
TEST(RunInChunks, AnOpenBatchRunsInBoundedChunksInOrder) {
  struct Case {
    std::size_t items;
    std::optional<std::uint64_t> fixed_batch;
    std::vector<std::size_t> runs;
  };
  const Case cases[] = {
      {40, std::nullopt, {16, 16, 8}},  // any size: runs of at most kLargestOpenChunk
      {16, std::nullopt, {16}},
      {5, std::uint64_t{2}, {2, 2, 1}},
      {3, std::uint64_t{0}, {3}},  // a declared size of 0 is taken as open
  };
  for (const auto& c : cases) {
    std::vector<int> items(c.items);
    // Each item is its own index and the callback turns it into a one-value row, so row i must
    // hold i if the chunks are joined in order.
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
    std::vector<std::size_t> runs;
    auto rows = run_in_chunks(
        std::span<const int>(items), c.fixed_batch,
        [&](std::span<const int> chunk) -> base::Result<std::vector<embedding::Embedding>> {
          runs.push_back(chunk.size());
          std::vector<embedding::Embedding> out;
          for (int item : chunk) out.push_back(embedding::Embedding{static_cast<float>(item)});
          return out;
        });
    ASSERT_TRUE(rows.ok());
    // Checks how the items were split; the loop below checks that no row was lost, repeated or
    // moved.
    EXPECT_EQ(runs, c.runs) << c.items;
    ASSERT_EQ(rows->size(), c.items);
    for (std::size_t i = 0; i < c.items; ++i)
      EXPECT_EQ((*rows)[i], embedding::Embedding{static_cast<float>(i)});
  }
}

// Token ids are produced as 64-bit integers while this model declares a 32-bit input, so the
// request succeeds only if they are converted before the run. "Café" adds a character outside
// ASCII.
TEST(OrtClipEngine, SiglipTextGoesInAsInt32) {
  InstalledClipModel model(testing::siglip_spec());
  auto engine = prepare(model);
  auto rows = engine->embed_text_batch({"a photo of a cat", "Café"});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].size(), 768u);
  auto image = engine->embed_image(solid_image(400, 300, 7));
  ASSERT_TRUE(image.ok()) << image.error().message;
  EXPECT_EQ(image->size(), 768u);
}

// Both outputs of the mixed model read both inputs: a bare run with explicit dummy inputs
// fetching both outputs is the reference for each path.
std::vector<embedding::Embedding> reference_rows(const InstalledClipModel& model,
                                                 std::vector<std::int64_t> ids,
                                                 std::vector<float> pixels, std::size_t n,
                                                 int output) {
  // A session of its own, outside the engine and its slots, so the reference does not depend on
  // the run code under test.
  auto session =
      ort::create_ort_session(model.root() / "onnx/model_int8.onnx", ort::OrtDevice::cpu());
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  const std::int64_t n64 = static_cast<std::int64_t>(n);
  // The shapes must match the buffer lengths: for n = 2 that is 2 * 77 = 154 ids and 2 * 3 * 512 *
  // 512 = 1572864 floats.
  const std::vector<std::int64_t> ids_shape{n64, 77}, pixel_shape{n64, 3, 512, 512};
  std::vector<Ort::Value> inputs;
  // CreateTensor over existing memory does not copy it. The tensors point into the ids and pixels
  // parameters, which therefore have to live until Run returns.
  inputs.push_back(
      Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), ids_shape.data(), 2));
  inputs.push_back(
      Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(), pixel_shape.data(), 4));
  // Names and tensors are paired by position, so this order must match the push_back order above.
  // The output parameter indexes the second array: 0 for text, 1 for images.
  const char* input_names[] = {"input_ids", "pixel_values"};
  const char* output_names[] = {"l2norm_text_embeddings", "l2norm_image_embeddings"};
  auto outputs =
      session->Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), 2, output_names, 2);
  // Points into memory owned by outputs. Row i starts at i * 1024, so row 1 covers values 1024 to
  // 2047.
  const float* values = outputs[output].GetTensorData<float>();
  std::vector<embedding::Embedding> rows;
  for (std::size_t i = 0; i < n; ++i) {
    // Applies the profile's transform to the raw row, keeping the first 512 of 1024 values and
    // then scaling to unit length, so it can be compared with what the engine returns.
    rows.push_back(
        apply_embedding_transform("tiny-jina", 512, 1024, "matryoshka_truncate_then_l2_normalize",
                                  embedding::Embedding(values + i * 1024, values + (i + 1) * 1024))
            .value());
  }
  return rows;
}

TEST(OrtClipEngine, MultimodalRunsPassZerosForTheOtherInput) {
  InstalledClipModel model(testing::jina_spec("multimodal_mixed.onnx"));
  auto engine = prepare(model);
  const std::vector<std::string> texts{"a photo of a cat", "photos"};
  auto text_rows = engine->embed_text_batch(texts);
  ASSERT_TRUE(text_rows.ok()) << text_rows.error().message;
  // Encodes the same texts again with the same tokenizer and length, giving the ids the engine
  // should have passed to its session.
  auto tokenizer = load_tokenizer(model.profile(), model.root()).value();
  auto ids = encode_texts(*tokenizer, texts, 77).value().ids;
  expect_rows_near(*text_rows,
                   reference_rows(model, ids, std::vector<float>(2 * 3 * 512 * 512, 0.0f), 2, 0));

  // One image is larger than the 512 input and the other is a single pixel, so preprocessing has
  // to scale both down and up.
  const std::vector<embedding::RgbImage> images{solid_image(600, 500, 0), solid_image(1, 1, 255)};
  auto image_rows = engine->embed_image_batch(images);
  ASSERT_TRUE(image_rows.ok()) << image_rows.error().message;
  auto pixels = preprocess_images(EngineAdapter::jina_clip_v2_onnx_int8, 512, images).value();
  // The placeholder text is a full 77 zero ids for each image. Since the image output also reads
  // the ids, other placeholder values could change the rows.
  expect_rows_near(*image_rows,
                   reference_rows(model, std::vector<std::int64_t>(2 * 77, 0), pixels, 2, 1));
  EXPECT_EQ((*image_rows)[0].size(), 512u);
}

// Calls the run function directly because the engine's rows cannot show how many outputs were
// fetched. The shape is the raw 1024, before any truncation.
TEST(OrtClipEngine, MultimodalRunsFetchOnlyTheirOwnOutput) {
  auto session = load_multimodal_session(testing::test_model("multimodal_mixed.onnx"),
                                         ort::OrtDevice::cpu(), 512, 1024);
  ASSERT_TRUE(session.ok());
  std::vector<std::int64_t> ids(77, 5);
  std::vector<float> pixels(3 * 512 * 512, 0.25f);
  std::vector<Ort::Value> inputs;
  inputs.push_back(tensor_view(ids, {1, 77}, "ids").value());
  inputs.push_back(tensor_view(pixels, {1, 3, 512, 512}, "pixels").value());
  // The same input tensors serve both runs; only the requested output name changes.
  for (const char* output : {kMultimodalTextOutput, kMultimodalImageOutput}) {
    auto outputs = run_multimodal_session(*session, inputs, output, "run");
    ASSERT_TRUE(outputs.ok()) << outputs.error().message;
    EXPECT_EQ(outputs->names, std::vector<std::string>{output});
    ASSERT_EQ(outputs->values.size(), 1u);
    EXPECT_EQ(outputs->values[0].GetTensorTypeAndShapeInfo().GetShape(),
              (std::vector<std::int64_t>{1, 1024}));
  }
}

TEST(OrtClipEngine, MultimodalSessionFollowsTheTextIdlePolicy) {
  InstalledClipModel model(testing::jina_spec());
  auto residency = InstalledClipModel::residency();
  // The two policies are opposites, so the slot state afterwards tells which one was applied.
  residency.text_idle_unload_seconds = 0;
  residency.vision_idle_unload_seconds = -1;
  auto engine = prepare(model, residency);
  // An image request is the telling one: under the vision policy of -1 the session would still be
  // loaded afterwards.
  ASSERT_TRUE(engine->embed_image(solid_image(4, 4, 1)).ok());
  EXPECT_FALSE(engine->encoder_residency()[0].loaded);

  // With separate sessions, the same residency settings apply to each slot on its own.
  InstalledClipModel dual(testing::mobileclip_spec());
  auto two = prepare(dual, residency);
  ASSERT_TRUE(two->embed_text("a cat").ok());
  ASSERT_TRUE(two->embed_image(solid_image(4, 4, 1)).ok());
  const auto status = two->encoder_residency();
  EXPECT_FALSE(status[0].loaded);  // text: after each request
  EXPECT_TRUE(status[1].loaded);   // image: never
  // An explicit sweep respects the policy too: a slot set to -1 stays loaded.
  two->unload_idle_encoders();
  EXPECT_TRUE(two->encoder_residency()[1].loaded);
}

// The bad input shape is found when the session loads, so preparation succeeds and the fault first
// appears in a request.
TEST(OrtClipEngine, ALoaderFailureFailsOnlyItsRequests) {
  InstalledClipModel model(testing::mobileclip_spec("text_dynamic_length.onnx"));
  auto engine = prepare(model);
  // The second attempt must give the same message, so an earlier failure may not leave the slot in
  // a state that reports something else.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = engine->embed_text("a cat");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "unexpected text input shape [-1, -1], expected [batch, 77]");
  }
  // The image slot has its own loader and works on, while the text slot stays unloaded and the
  // engine still counts as available.
  EXPECT_TRUE(engine->embed_image(solid_image(4, 4, 1)).ok());
  EXPECT_FALSE(engine->encoder_residency()[0].loaded);
  EXPECT_TRUE(engine->is_available());
}

// Builds the record by hand with a tokenizer but no slots. The installed model only supplies the
// tokenizer; the adapter set on the record decides which slot each encoder asks for.
TEST(ClipEncoders, MissingSlotsAreReported) {
  InstalledClipModel model(testing::jina_spec());
  ClipEngineRecord record;
  record.tokenizer = load_tokenizer(model.profile(), model.root()).value();
  record.image_size = 16;
  record.adapter = EngineAdapter::mobileclip2_openclip;
  const std::string texts[] = {"a cat"};
  const embedding::RgbImage images[] = {solid_image(2, 2, 3)};
  EXPECT_EQ(run_text_encoder(record, texts).error().message, "text session is not initialized");
  EXPECT_EQ(run_image_encoder(record, images).error().message, "vision session is not initialized");
  // The same record under the multimodal adapter: both encoders now look for the one shared slot,
  // so their messages are equal.
  record.adapter = EngineAdapter::jina_clip_v2_onnx_int8;
  EXPECT_EQ(run_text_encoder(record, texts).error().message,
            "multimodal session is not initialized");
  EXPECT_EQ(run_image_encoder(record, images).error().message,
            "multimodal session is not initialized");
  // Inputs are prepared before the slot is looked at.
  const std::string blank[] = {" "};
  EXPECT_EQ(run_text_encoder(record, blank).error().message,
            "text at batch index 0 must not be empty");
}

}  // namespace
}  // namespace orvane::cortex::service::clip
