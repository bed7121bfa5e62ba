/*
 * Loads segmentation models as ONNX Runtime sessions and puts them behind the service's model
 * interfaces. The backend parses the device text into a choice, the device keeps that choice, and
 * its load methods build model objects that own their sessions. A run hands named input values to
 * the session and returns at the first step that fails. The encoder's outputs stay Ort values
 * inside an OrtImageFeatures, which the two heads here and the prompt decoder then feed to their
 * own sessions. The decoder's sessions are made by build_prompt_decoder instead of load_model.
 */
#include "service/segmentation/ort_backend.h"

#include "service/segmentation/error_chain.h"
#include "service/segmentation/ort_decoder.h"

#include <fmt/format.h>

#include <array>
#include <functional>

namespace orvane::cortex::service::segmentation {
namespace {

const std::vector<std::uint64_t> kGridShape{1, 1, 64, 64};
const std::vector<std::uint64_t> kTwoPlaneGridShape{1, 2, 64, 64};
// Sizes the zero input of the sky head's warm-up; encode does not compare its own input with it.
const std::vector<std::uint64_t> kEncoderInputShape{1, 3, 1024, 1024};
const std::vector<std::uint64_t> kS3odMasksShape{1, 3, 1024, 1024};
const std::vector<std::uint64_t> kS3odScoresShape{1, 3};
const std::vector<std::uint64_t> kSkyAlphaShape{1, 1, 1024, 1024};

// An encoder output, held as the run produced it.
base::Result<Ort::Value> take_encoder_output(RunOutputs& outputs, std::string_view name,
                                             const std::vector<std::uint64_t>& expected) {
  // The pointer leads into outputs, and the move at the end empties that entry, so a name can be
  // taken once per run.
  Ort::Value* value = outputs.find(name);
  if (value == nullptr) return base::make_error(fmt::format("missing encoder output {}", name));
  auto view = view_float_tensor(*value);
  if (!view) {
    return base::make_error(
        fmt::format("encoder output {} is not a float32 tensor: {}", name, view.error().message));
  }
  // ONNX Runtime reports signed sizes, so the expected ones are converted before comparing. Rank
  // counts too: {1, 3} does not match {1, 3, 1}.
  const std::vector<std::int64_t> wanted(expected.begin(), expected.end());
  if (view->shape != wanted) {
    std::vector<std::uint64_t> shown;
    for (const std::int64_t size : view->shape) {
      // The error text is built from unsigned sizes; a negative one, such as -1, is shown as 0
      // instead of wrapping to a huge number.
      shown.push_back(size < 0 ? 0 : static_cast<std::uint64_t>(size));
    }
    return base::make_error(fmt::format("encoder output {} has shape {}, expected {}", name,
                                        shape_text(shown), shape_text(expected)));
  }
  // Moved, not copied: the tensor's memory passes to the caller and outlives the RunOutputs it
  // came from.
  return std::move(*value);
}

class OrtImageEncoder final : public ImageEncoder {
 public:
  explicit OrtImageEncoder(Ort::Session session) : session_(std::move(session)) {}

  // Gives back the features only when the three outputs are present with the right shapes; if one
  // is wrong, the outputs already taken are released on return.
  base::Result<std::shared_ptr<const ImageFeatures>> encode(const Tensor& input) override {
    auto pixels = view_tensor(input, "pixel_values");
    if (!pixels) return std::move(pixels).error();
    const std::array<const char*, 1> names{"pixel_values"};
    // The array holds raw pointers, so pixels has to stay alive until run_session returns.
    const std::array<const OrtValue*, 1> values{*pixels};
    const ModelDescription& description = model_description(ModelRole::Encoder);
    auto outputs = run_session(session_, names, values, description.output_names,
                               "failed to run the segmentation encoder");
    if (!outputs) return std::move(outputs).error();
    auto embed = take_encoder_output(*outputs, "image_embed", kImageEmbedShape);
    if (!embed) return std::move(embed).error();
    auto feats0 = take_encoder_output(*outputs, "high_res_feats_0", kHighResFeats0Shape);
    if (!feats0) return std::move(feats0).error();
    auto feats1 = take_encoder_output(*outputs, "high_res_feats_1", kHighResFeats1Shape);
    if (!feats1) return std::move(feats1).error();
    // Shared ownership lets a decoder session keep the features bound after the caller has dropped
    // them.
    return std::shared_ptr<const ImageFeatures>(std::make_shared<const OrtImageFeatures>(
        std::move(*embed), std::move(*feats0), std::move(*feats1)));
  }

 private:
  Ort::Session session_;
};

// Reads image_embed alone from the features; the two high-resolution maps are not passed to this
// model.
class OrtPeopleSkyHead final : public PeopleSkyHead {
 public:
  explicit OrtPeopleSkyHead(Ort::Session session) : session_(std::move(session)) {}

  base::Result<HeadOutputs> run(const ImageFeatures& features) override {
    // The session needs the Ort values themselves, so features that ort_features cannot resolve
    // end the run before the model is touched.
    auto ours = ort_features(features);
    if (!ours) return std::move(ours).error();
    const std::array<const char*, 1> names{"image_embed"};
    const std::array<const OrtValue*, 1> values{(*ours)->image_embed};
    const ModelDescription& description = model_description(ModelRole::Head);
    auto outputs = run_session(session_, names, values, description.output_names,
                               "failed to run the people and sky head");
    if (!outputs) return std::move(outputs).error();
    // Position ties three lists together: these shapes, the description's output names and the
    // fields of HeadOutputs. A changed order in one must be followed in the others. The shape
    // check would not notice a swap of outputs 0 and 1, or of 2 and 3, because each pair shares a
    // shape.
    const std::array<const std::vector<std::uint64_t>*, 5> shapes{
        &kGridShape, &kGridShape, &kTwoPlaneGridShape, &kTwoPlaneGridShape, &kPresenceShape};
    std::vector<Tensor> tensors;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      // The index into output_names is unchecked, so the description must list at least five
      // names.
      auto tensor = read_model_output(*outputs, "head", description.output_names[i], *shapes[i]);
      if (!tensor) return std::move(tensor).error();
      tensors.push_back(std::move(*tensor));
    }
    return HeadOutputs{std::move(tensors[0]), std::move(tensors[1]), std::move(tensors[2]),
                       std::move(tensors[3]), std::move(tensors[4])};
  }

 private:
  static inline const std::vector<std::uint64_t> kPresenceShape{1, 2};
  Ort::Session session_;
};

// Works from pixels alone and needs no encoder features, so it can run without an encode before
// it.
class OrtSubjectModel final : public SubjectModel {
 public:
  explicit OrtSubjectModel(Ort::Session session) : session_(std::move(session)) {}

  base::Result<S3odOutputs> run(const Tensor& input) override {
    auto pixels = view_tensor(input, "pixel_values");
    if (!pixels) return std::move(pixels).error();
    const std::array<const char*, 1> names{"pixel_values"};
    const std::array<const OrtValue*, 1> values{*pixels};
    const ModelDescription& description = model_description(ModelRole::Subject);
    auto outputs =
        run_session(session_, names, values, description.output_names, "failed to run S3OD");
    if (!outputs) return std::move(outputs).error();
    // Outputs are looked up by name, not by position, so the description's list must include
    // "masks" and "iou_scores" but may order them freely.
    auto masks = read_model_output(*outputs, "S3OD", "masks", kS3odMasksShape);
    if (!masks) return std::move(masks).error();
    auto scores = read_model_output(*outputs, "S3OD", "iou_scores", kS3odScoresShape);
    if (!scores) return std::move(scores).error();
    return S3odOutputs{std::move(*masks), std::move(*scores)};
  }

 private:
  Ort::Session session_;
};

// Takes the three encoder outputs and the pixels together; both arguments should describe the same
// image, since the model gets them as one set of inputs.
class OrtSkyHead final : public SkyHead {
 public:
  explicit OrtSkyHead(Ort::Session session) : session_(std::move(session)) {}

  base::Result<Tensor> run(const ImageFeatures& features, const Tensor& encoder_input) override {
    auto ours = ort_features(features);
    if (!ours) return std::move(ours).error();
    auto pixels = view_tensor(encoder_input, "pixel_values");
    if (!pixels) return std::move(pixels).error();
    // Names and values pair up by index, so an input added to one array needs the same place in
    // the other.
    const std::array<const char*, 4> names{"image_embed", "high_res_feats_0", "high_res_feats_1",
                                           "pixel_values"};
    const std::array<const OrtValue*, 4> values{(*ours)->image_embed, (*ours)->high_res_feats_0,
                                                (*ours)->high_res_feats_1, *pixels};
    const ModelDescription& description = model_description(ModelRole::SkyHead);
    auto outputs = run_session(session_, names, values, description.output_names,
                               "failed to run the sky head");
    if (!outputs) return std::move(outputs).error();
    return read_model_output(*outputs, "sky head", "sky_alpha", kSkyAlphaShape);
  }

 private:
  Ort::Session session_;
};

// One run of a freshly loaded model on all-zero features, its result dropped: a model whose
// outputs do not fit fails its load instead of the first request.
template <typename Run>
base::Status run_on_zero_features(std::string_view failure, Run run) {
  // The zero features live in this function, so run may use the reference it gets during the call
  // but must not keep it.
  auto zeros = zero_image_features();
  if (!zeros) return std::move(zeros).error();
  // The load failure becomes the outer message and the run's own error its cause, so a log shows
  // both that loading failed and why.
  if (auto ran = run(**zeros); !ran) return caused_by(std::string(failure), ran.error());
  return {};
}

// Loads the role's session into a model object and, when given, warms it up.
template <typename Interface, typename Model>
base::Result<std::unique_ptr<Interface>> load_model(
    const std::filesystem::path& dir, ModelRole role, const SegmentationDeviceChoice& device,
    const std::function<base::Status(Model&)>& warm_up = {}) {
  auto session = load_segmentation_session(dir, model_description(role), device);
  if (!session) return std::move(session).error();
  auto model = std::make_unique<Model>(std::move(*session));
  // An empty std::function tests false, so models loaded without a warm-up skip this step. When a
  // warm-up fails, the model and the session it owns are destroyed on return, and the caller gets
  // just the error.
  if (warm_up) {
    if (auto warmed = warm_up(*model); !warmed) return std::move(warmed).error();
  }
  return std::unique_ptr<Interface>(std::move(model));
}

}  // namespace

// Loads no model: the new device holds the parsed choice, and the sessions come with its load
// methods.
base::Result<std::unique_ptr<SegmentationDevice>> OrtSegmentationBackend::open_device(
    std::string_view text) const {
  auto choice = parse_segmentation_device(text);
  if (!choice) return std::move(choice).error();
  return std::unique_ptr<SegmentationDevice>(std::make_unique<OrtSegmentationDevice>(*choice));
}

std::string OrtSegmentationDevice::backend_name() const {
  return segmentation_backend_name(choice_);
}

std::string OrtSegmentationDevice::device_label() const {
  return segmentation_device_label(choice_);
}

// No warm-up is given, so an encoder with wrong output shapes loads and then fails in encode.
base::Result<std::unique_ptr<ImageEncoder>> OrtSegmentationDevice::load_encoder(
    const std::filesystem::path& dir) {
  return load_model<ImageEncoder, OrtImageEncoder>(dir, ModelRole::Encoder, choice_);
}

base::Result<std::unique_ptr<PromptDecoder>> OrtSegmentationDevice::load_decoder(
    const std::filesystem::path& dir) {
  // Warm-up happens inside build_prompt_decoder, which runs every session it opens before
  // returning.
  auto decoder = build_prompt_decoder(dir, model_description(ModelRole::Decoder), choice_);
  if (!decoder) return std::move(decoder).error();
  return std::unique_ptr<PromptDecoder>(std::move(*decoder));
}

base::Result<std::unique_ptr<PeopleSkyHead>> OrtSegmentationDevice::load_people_sky_head(
    const std::filesystem::path& dir) {
  return load_model<PeopleSkyHead, OrtPeopleSkyHead>(
      dir, ModelRole::Head, choice_, [](OrtPeopleSkyHead& head) {
        return run_on_zero_features("failed to run the people and sky head at load",
                                    [&](const ImageFeatures& zeros) { return head.run(zeros); });
      });
}

// Also loaded without a warm-up; its output shapes are first checked when a request runs it.
base::Result<std::unique_ptr<SubjectModel>> OrtSegmentationDevice::load_subject_model(
    const std::filesystem::path& dir) {
  return load_model<SubjectModel, OrtSubjectModel>(dir, ModelRole::Subject, choice_);
}

base::Result<std::unique_ptr<SkyHead>> OrtSegmentationDevice::load_sky_head(
    const std::filesystem::path& dir) {
  return load_model<SkyHead, OrtSkyHead>(dir, ModelRole::SkyHead, choice_, [](OrtSkyHead& sky) {
    // The inner lambda captures this tensor by reference. That works because run_on_zero_features
    // calls it before returning, while the tensor is still in scope.
    const Tensor zero_input = Tensor::zeros(kEncoderInputShape);  // 12 MiB, for this run only
    return run_on_zero_features(
        "failed to run the sky head at load",
        [&](const ImageFeatures& zeros) { return sky.run(zeros, zero_input); });
  });
}

// Makes a new backend on each call; as the class has no state, instances are interchangeable.
std::shared_ptr<SegmentationBackend> segmentation_backend_factory() {
  return std::make_shared<OrtSegmentationBackend>();
}

}  // namespace orvane::cortex::service::segmentation
