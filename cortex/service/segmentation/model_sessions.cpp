/*
 * Builds ONNX Runtime sessions for the segmentation models and moves tensors in and out of them. A
 * role picks a row of a fixed table, and the loader opens that row's file, prepares the session
 * options, registers the device's providers, creates the session and checks its declared names
 * against the row. A run then borrows input values from its caller and returns named outputs,
 * which are looked up by name, checked for element type and shape, and turned into Tensors.
 * Expected failures travel as result values whose text starts with the step or model concerned, so
 * callers can pass them on unchanged.
 */
#include "service/segmentation/model_sessions.h"

#include "base/text_format.h"
#include "service/ort/checked_model.h"
#include "service/ort/ort_environment.h"
#include "service/ort/ort_providers.h"
#include "service/ort/ort_session.h"
#include "service/segmentation/echo_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvane::cortex::service::segmentation {
namespace {

// Threads used to split the work inside one operator. The inter-op count below stays at 1 because
// the sessions run sequentially, one operator after another, which leaves no parallel operators to
// schedule.
constexpr int kIntraOpThreads = 4;
constexpr int kInterOpThreads = 1;

// Rows must stand in the order of the ModelRole enumerators, because model_description uses the
// enum value as the index: Subject is 3 and so must be the fourth row. The table is built on the
// first call, so code that runs during static initialisation can use it too. The names are views
// of string literals and stay valid for the whole program.
const std::array<ModelDescription, 5>& descriptions() {
  static const std::array<ModelDescription, 5> table{{
      {ModelRole::Encoder,
       "point_encoder.onnx",
       {"pixel_values"},
       {"image_embed", "high_res_feats_0", "high_res_feats_1"},
       false},
      {ModelRole::Decoder,
       "point_decoder.onnx",
       {"image_embed", "high_res_feats_0", "high_res_feats_1", "point_coords", "point_labels",
        "mask_input", "has_mask_input"},
       {"mask_logits", "iou_scores"},
       true},
      {ModelRole::Head,
       "people_sky_head.onnx",
       {"image_embed"},
       {"sky_logits", "center_logits", "center_offset", "log_size", "presence_logits"},
       true},
      {ModelRole::Subject, "subject_masks.onnx", {"pixel_values"}, {"masks", "iou_scores"}, false},
      {ModelRole::SkyHead,
       "sky_head.onnx",
       {"image_embed", "high_res_feats_0", "high_res_feats_1", "pixel_values"},
       {"sky_alpha"},
       false},
  }};
  return table;
}

// Not an existing regular file: nothing there, a directory, a FIFO, a device, a socket.
bool is_absent(const base::FileRefusal& refusal) {
  // A zero os_error means that no system error explains the refusal, so the not_regular flag
  // decides. Other errors, such as EACCES, give false, and the loader then reports a failed load
  // with the reason instead of saying that the model does not exist.
  switch (refusal.os_error) {
    case 0: return refusal.not_regular;
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ELOOP: return true;
    default: return false;
  }
}

// Takes over a non-null status. The message belongs to the status, so it is copied into a string
// before the release; reading it afterwards would touch freed memory.
std::string error_text(OrtStatus* status) {
  std::string message = Ort::GetApi().GetErrorMessage(status);
  Ort::GetApi().ReleaseStatus(status);
  return message;
}

// DirectML is required and has no CPU fallback; the CPU after it is optional. On a CPU
// device the CPU provider itself is required.
base::Status register_segmentation_providers(Ort::SessionOptions& options,
                                             const SegmentationDeviceChoice& device) {
  // The registration calls return a refusal text, or nothing on success. ONNX Runtime prefers
  // providers in the order they were registered, so DirectML has to come before the CPU to be
  // offered the graph's nodes first.
  const std::string label = segmentation_device_label(device);
  auto refused = [&](const std::string& error) {
    return base::make_error(
        fmt::format("failed to register the {} execution provider: {}", label, error));
  };
  bool cpu_registered = false;
  if (device.kind == SegmentationDeviceChoice::Kind::DirectMl) {
    if (auto refusal = ort::register_directml_provider(options, device.adapter_index)) {
      return refused(*refusal);
    }
    // Here a CPU refusal is dropped and survives only as a false flag, which the closing
    // apply_default_providers call receives. In the CPU branch the same refusal ends the load.
    cpu_registered = !ort::register_cpu_provider(options).has_value();
  } else {
    if (auto refusal = ort::register_cpu_provider(options)) return refused(*refusal);
    cpu_registered = true;
  }
  ort::apply_default_providers(options, cpu_registered);
  return {};
}

std::vector<std::string> declared_names(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  for (std::size_t i = 0; i < count; ++i) {
    // The allocated name is a temporary smart pointer that lives until the end of this statement,
    // so emplace_back copies the text before it is freed. Keeping the raw pointer past this line
    // would leave it dangling.
    names.emplace_back(inputs ? session.GetInputNameAllocated(i, allocator).get()
                              : session.GetOutputNameAllocated(i, allocator).get());
  }
  return names;
}

// Formats names for the error text of require_names. An empty list gives "[]", and the separator
// goes before each name but the first, so none trails at the end.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += base::quote_literal(names[i]);
  }
  return text + "]";
}

// Checks inputs before outputs and stops at the first missing name, listing what the model does
// declare on that side. The order of declaration does not matter, since values are bound and
// fetched by name. Catching a mismatch here makes the load fail instead of a later run.
base::Status require_names(const Ort::Session& session, const ModelDescription& description,
                           const std::string& shown_path) {
  for (const bool inputs : {true, false}) {
    const std::vector<std::string> declared = declared_names(session, inputs);
    for (const std::string_view name :
         inputs ? description.input_names : description.output_names) {
      if (std::find(declared.begin(), declared.end(), name) == declared.end()) {
        return base::make_error(fmt::format("{} has no {} {}; {}: {}", shown_path,
                                            inputs ? "input" : "output", base::quote_literal(name),
                                            inputs ? "inputs" : "outputs", quoted_list(declared)));
      }
    }
  }
  return {};
}

// ONNX Runtime takes signed dimensions while Tensor keeps unsigned ones. The iterators do not
// convert to integers, so the braces select the range constructor and each dimension is converted
// in turn.
std::vector<std::int64_t> signed_shape(const std::vector<std::uint64_t>& shape) {
  return {shape.begin(), shape.end()};
}

// Completes the sentence "the tensor holds ..." in view_float_tensor. 32-bit floats have no case
// because that caller asks only after ruling them out.
std::string_view element_type_text(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "16-bit floats";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16 values";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "64-bit floats";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "8-bit integers";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "unsigned 8-bit integers";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "16-bit integers";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "32-bit integers";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "64-bit integers";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "booleans";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "strings";
    default: return "values of another element type";
  }
}

}  // namespace

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// text. The final return serves values cast from outside the enum.
std::string_view model_role_text(ModelRole role) {
  switch (role) {
    case ModelRole::Encoder: return "encoder";
    case ModelRole::Decoder: return "decoder";
    case ModelRole::Head: return "head";
    case ModelRole::Subject: return "subject";
    case ModelRole::SkyHead: return "sky_head";
  }
  return "unknown";
}

// The bounds-checked at() throws std::out_of_range for a role with no row in the table, instead of
// reading past its end.
const ModelDescription& model_description(ModelRole role) {
  return descriptions().at(static_cast<std::size_t>(role));
}

// The pointer form of dynamic_cast gives null for features of another implementation, which
// becomes an ordinary error instead of an exception. The returned pointer does not own anything
// and is valid only while `features` lives.
base::Result<const OrtImageFeatures*> ort_features(const ImageFeatures& features) {
  const auto* ours = dynamic_cast<const OrtImageFeatures*>(&features);
  if (ours == nullptr) return base::make_error(std::string(kForeignFeatures));
  return ours;
}

base::Result<Ort::Session> load_segmentation_session(const std::filesystem::path& dir,
                                                     const ModelDescription& description,
                                                     const SegmentationDeviceChoice& device) {
  const std::filesystem::path path = dir / description.onnx_file;
  // `shown` is for messages only; the file itself is opened through the unchanged `path`.
  const std::string shown = echo_text(base::path_text(path));
  const std::string label = segmentation_device_label(device);
  // Opened once: the session is made from this descriptor, so nothing put at the name since
  // (a FIFO above all) reaches ONNX Runtime.
  auto file = ort::open_model_file(path);
  if (!file) {
    if (is_absent(file.error())) {
      return base::make_error(fmt::format("segmentation {} model {} does not exist",
                                          model_role_text(description.role), shown));
    }
    return base::make_error(
        fmt::format("failed to load {} on {}: {}", shown, label, file.error().plain_text()));
  }
  // Placed after the file check, so a missing model returns before this call is reached, and
  // before the session is created, which needs the environment.
  ort::init_ort_environment();

  auto options = ort::guard_ort_step("failed to create the ONNX Runtime session builder",
                                     [] { return Ort::SessionOptions(); });
  if (!options) return std::move(options).error();
  // Each option is paired with its own failure text, so an error names the setting that was
  // refused. The lambdas capture nothing, which lets them convert to plain function pointers and
  // share one array type. The DirectML provider supports neither memory patterns nor parallel
  // execution, so the last two settings must stay while that device can be chosen; they apply to
  // CPU sessions as well.
  const auto steps = std::to_array<std::pair<std::string_view, void (*)(Ort::SessionOptions&)>>({
      {"failed to set the graph optimization level",
       [](Ort::SessionOptions& o) { o.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT); }},
      {"failed to set the intra-op thread count",
       [](Ort::SessionOptions& o) { o.SetIntraOpNumThreads(kIntraOpThreads); }},
      {"failed to set the inter-op thread count",
       [](Ort::SessionOptions& o) { o.SetInterOpNumThreads(kInterOpThreads); }},
      {"failed to switch off memory patterns",
       [](Ort::SessionOptions& o) { o.DisableMemPattern(); }},
      {"failed to select sequential execution",
       [](Ort::SessionOptions& o) { o.SetExecutionMode(ORT_SEQUENTIAL); }},
  });
  for (const auto& [context, step] : steps) {
    if (auto done = ort::guard_ort_step(context, [&] { step(*options); }); !done) {
      return std::move(done).error();
    }
  }
  // The arena is switched off for the encoder, subject and sky_head rows, whose flag is false,
  // while the decoder and head keep it. The entry must be set before the session is created from
  // these options.
  if (device.kind == SegmentationDeviceChoice::Kind::DirectMl &&
      !description.directml_memory_arena) {
    auto done = ort::guard_ort_step("failed to switch off the DirectML memory arena", [&] {
      options->AddConfigEntry("ep.dml.disable_memory_arena", "1");
    });
    if (!done) return std::move(done).error();
  }
  if (auto providers = register_segmentation_providers(*options, device); !providers) {
    return std::move(providers).error();
  }

  // Options and providers must be complete by now, since the session is configured from them at
  // creation. The name check follows because it queries the finished session; if it fails, the
  // session is destroyed on return.
  auto session = ort::guard_ort_step(fmt::format("failed to load {} on {}", shown, label), [&] {
    return ort::session_from_checked_model(*file, shown, *options);
  });
  if (!session) return std::move(session).error();
  if (auto names = require_names(*session, description, shown); !names) {
    return std::move(names).error();
  }
  return session;
}

// CreateTensor with an allocator leaves the memory uninitialised, hence the memset; all-zero bytes
// are 0.0 as a 32-bit float. The image embedding has 1 x 256 x 64 x 64 = 1,048,576 floats, or 4
// MiB, and the two high-resolution values take 8 and 4 MiB, so one call allocates 16 MiB.
base::Result<std::shared_ptr<const OrtImageFeatures>> zero_image_features() {
  return ort::guard_ort_step("failed to allocate zero features", [] {
    Ort::AllocatorWithDefaultOptions allocator;
    auto zeros = [&](const std::vector<std::uint64_t>& shape) {
      const std::vector<std::int64_t> dims = signed_shape(shape);
      Ort::Value value = Ort::Value::CreateTensor<float>(allocator, dims.data(), dims.size());
      std::memset(value.GetTensorMutableData<float>(), 0, element_count(shape) * sizeof(float));
      return value;
    };
    return std::make_shared<const OrtImageFeatures>(
        zeros(kImageEmbedShape), zeros(kHighResFeats0Shape), zeros(kHighResFeats1Shape));
  });
}

// Relies on names and values being parallel, as run_session fills them. The result points into
// `values`, so it becomes invalid when that vector reallocates or is destroyed. Null means that no
// output has this name.
const Ort::Value* RunOutputs::find(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

// as_const selects the const overload; without it this function would call itself forever. Casting
// the const away is valid because this object is not const.
Ort::Value* RunOutputs::find(std::string_view name) {
  return const_cast<Ort::Value*>(std::as_const(*this).find(name));
}

// Input names and inputs are parallel, and only the length of `inputs` is passed on, so the caller
// must supply at least as many names. The output names are copied first because a string_view need
// not end in a null character, which the C interface requires.
base::Result<RunOutputs> run_session(Ort::Session& session,
                                     std::span<const char* const> input_names,
                                     std::span<const OrtValue* const> inputs,
                                     std::span<const std::string_view> output_names,
                                     std::string_view failure_context) {
  std::vector<std::string> names(output_names.begin(), output_names.end());
  std::vector<const char*> name_pointers;
  for (const std::string& name : names) name_pointers.push_back(name.c_str());
  // A null entry asks ONNX Runtime to allocate that output itself; the returned pointer then
  // belongs to this function.
  std::vector<OrtValue*> raw(names.size(), nullptr);
  // The C call reports failure through a status instead of an exception. The raw outputs are
  // wrapped before the status is examined, so whatever a failed run left in them is released when
  // the error returns.
  OrtStatus* status =
      Ort::GetApi().Run(session, nullptr, input_names.data(), inputs.data(), inputs.size(),
                        name_pointers.data(), name_pointers.size(), raw.data());
  RunOutputs outputs;
  outputs.names = std::move(names);
  for (OrtValue* value : raw) outputs.values.emplace_back(value);  // owns even on failure
  if (status != nullptr) {
    return base::make_error(fmt::format("{}: {}", failure_context, error_text(status)));
  }
  return outputs;
}

base::Result<Ort::Value> view_tensor(const Tensor& tensor, std::string_view name) {
  return ort::guard_ort_step(fmt::format("failed to bind input {}", name), [&] {
    const std::vector<std::int64_t> dims = signed_shape(tensor.shape());
    // Describes the caller's buffer as CPU memory. The value created over it borrows the buffer
    // and does not free it, unlike the allocator form used in copy_tensor.
    const Ort::MemoryInfo memory =
        Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    // ONNX Runtime only reads its inputs.
    return Ort::Value::CreateTensor<float>(memory, const_cast<float*>(tensor.data().data()),
                                           tensor.data().size(), dims.data(), dims.size());
  });
}

// Unlike view_tensor, this allocates its own storage, so the source tensor may go away afterwards.
// The allocation is sized from the shape and the copy from the data, so the two must agree.
base::Result<Ort::Value> copy_tensor(const Tensor& tensor, std::string_view failure_context) {
  return ort::guard_ort_step(failure_context, [&] {
    Ort::AllocatorWithDefaultOptions allocator;
    const std::vector<std::int64_t> dims = signed_shape(tensor.shape());
    Ort::Value value = Ort::Value::CreateTensor<float>(allocator, dims.data(), dims.size());
    std::copy(tensor.data().begin(), tensor.data().end(), value.GetTensorMutableData<float>());
    return value;
  });
}

// The order of the checks matters: shape information exists only for tensors, and GetTensorData
// does not verify the element type, so reading another type as float would misread the bytes. The
// span points into the value and is valid only while the value lives.
base::Result<FloatTensorView> view_float_tensor(const Ort::Value& value) {
  if (!value.IsTensor()) return base::make_error("the value is not a tensor");
  const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
  const ONNXTensorElementDataType type = info.GetElementType();
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return base::make_error(fmt::format("the tensor holds {}", element_type_text(type)));
  }
  return FloatTensorView{info.GetShape(), std::span<const float>(value.GetTensorData<float>(),
                                                                 info.GetElementCount())};
}

// Checks presence, then element type, then shape, so the error names the first thing that is
// wrong.
base::Result<Tensor> read_model_output(const RunOutputs& outputs, std::string_view model,
                                       std::string_view name,
                                       const std::vector<std::uint64_t>& expected) {
  const Ort::Value* value = outputs.find(name);
  if (value == nullptr) return base::make_error(fmt::format("missing {} output {}", model, name));
  auto view = view_float_tensor(*value);
  if (!view) {
    return base::make_error(
        fmt::format("{} output {} is not a float32 tensor: {}", model, name, view.error().message));
  }
  std::vector<std::uint64_t> shape;
  // Dimensions arrive signed, and a plain cast would turn -1 into a huge unsigned size, so
  // negative ones become 0.
  for (const std::int64_t size : view->shape) {
    shape.push_back(size < 0 ? 0 : static_cast<std::uint64_t>(size));
  }
  auto tensor = Tensor::make(shape, {view->values.begin(), view->values.end()});
  if (!tensor) return tensor;
  // Tensor::make knows nothing of the expected shape, so that is compared separately. With [1, 4]
  // expected, an output of [1, 3] is refused here under its model and output name.
  if (auto shape = expect_shape(*tensor, fmt::format("{} output {}", model, name), expected);
      !shape) {
    return std::move(shape).error();
  }
  return tensor;
}

}  // namespace orvane::cortex::service::segmentation
