/*
 * Loads ONNX sessions and lets them through only if the model's declared inputs and outputs match
 * what the engine will feed and read. A loader function binds the file, device and expected sizes;
 * when called, it creates the session, reads its declarations into Declared values and tests them
 * against TensorRule objects. Single encoders must have exactly one input and one output, whose
 * names are kept for the run, while multimodal tensors are looked up by fixed names. A mismatch
 * thus appears as a load error with its own message and not as a failure in a later run.
 */
#include "service/clip/session_loaders.h"

#include "base/text_format.h"
#include "service/ort/ort_session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace orvane::cortex::service::clip {
namespace {

// What a model declares for one of its inputs or outputs.
struct Declared {
  std::string name;
  bool is_tensor = false;
  // Stays undefined, with an empty shape, when the value is not a tensor.
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;  // -1 for a dynamic dimension
};

Declared describe(std::string name, const Ort::TypeInfo& info) {
  Declared declared;
  declared.name = std::move(name);
  declared.is_tensor = info.GetONNXType() == ONNX_TYPE_TENSOR;
  // Element type and shape exist only for tensors; a sequence or map value keeps the defaults, and
  // check_tensor reports it.
  if (declared.is_tensor) {
    auto tensor = info.GetTensorTypeAndShapeInfo();
    declared.type = tensor.GetElementType();
    declared.shape = tensor.GetShape();
  }
  return declared;
}

base::Result<std::vector<Declared>> declared_values(const Ort::Session& session, bool inputs) {
  // The calls below throw on failure, so they run inside the guard and the caller gets an error
  // result.
  return ort::guard_ort_step("failed to read the model's declared values", [&] {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<Declared> values;
    const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
    for (std::size_t i = 0; i < count; ++i) {
      if (inputs) {
        // The allocated name is freed at the end of this statement; describe takes a std::string,
        // so the characters are copied before that.
        values.push_back(describe(session.GetInputNameAllocated(i, allocator).get(),
                                  session.GetInputTypeInfo(i)));
      } else {
        values.push_back(describe(session.GetOutputNameAllocated(i, allocator).get(),
                                  session.GetOutputTypeInfo(i)));
      }
    }
    return values;
  });
}

// A shape of -1 and 77 becomes "[-1, 77]", so dynamic dimensions show as -1 in the error messages.
std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// The three checks every declared tensor goes through, each with its own message.
struct TensorRule {
  // Complete as it stands, unlike the other two messages, which still have a placeholder to fill.
  std::string not_tensor;
  ONNXTensorElementDataType type;
  std::string type_message;  // "{}" receives the declared type's name
  // Receives the declared shape with its dynamic dimensions still -1, so each rule decides whether
  // a dynamic dimension is acceptable.
  std::function<bool(const std::vector<std::int64_t>&)> shape_ok;
  std::string shape_message;  // "{}" receives the declared shape
};

base::Status check_tensor(const Declared& value, const TensorRule& rule) {
  // Must come first: for a non-tensor the type and shape are only defaults, and the later messages
  // would mislead.
  if (!value.is_tensor) return base::make_error(rule.not_tensor);
  if (value.type != rule.type) {
    // The message is built at run time, so fmt cannot check it during compilation. It must hold
    // exactly the one placeholder; a malformed one throws when the error is reported.
    return base::make_error(
        fmt::format(fmt::runtime(rule.type_message), element_type_name(value.type)));
  }
  if (!rule.shape_ok(value.shape)) {
    return base::make_error(fmt::format(fmt::runtime(rule.shape_message), shape_text(value.shape)));
  }
  return {};
}

auto rows_of(std::uint32_t dimension) {
  // The batch dimension is left free, the second must be fixed: for 512, both [-1, 512] and [1,
  // 512] pass, while [-1, -1] fails. The dimension is captured by value because the lambda
  // outlives this call.
  return [dimension](const std::vector<std::int64_t>& shape) {
    return shape.size() == 2 && shape[1] == static_cast<std::int64_t>(dimension);
  };
}

auto pixels_of(std::uint32_t size) {
  const auto side = static_cast<std::int64_t>(size);
  return [side](const std::vector<std::int64_t>& shape) {
    // Channels and both sides must be declared as fixed numbers: for size 224, [-1, 3, 224, 224]
    // passes, and a model with dynamic height and width is refused.
    return shape.size() == 4 && shape[1] == 3 && shape[2] == side && shape[3] == side;
  };
}

std::optional<std::uint64_t> fixed_batch_of(const Declared& input) {
  // A first dimension of 1 gives a fixed batch of 1; -1 (dynamic), 0 and a shape without
  // dimensions give no fixed batch.
  if (input.shape.empty() || input.shape[0] <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(input.shape[0]);
}

// The single-input, single-output encoders: counts first, then the input, then the output.
base::Result<EncoderSession> check_encoder(Ort::Session session, std::string_view kind,
                                           const TensorRule& input_rule,
                                           const TensorRule& output_rule) {
  auto inputs = declared_values(session, true);
  if (!inputs) return std::move(inputs).error();
  auto outputs = declared_values(session, false);
  if (!outputs) return std::move(outputs).error();
  // The counts are settled before front() is used below, which would be undefined on an empty
  // list.
  if (inputs->size() != 1) {
    return base::make_error(
        fmt::format("unexpected {} model input count {}, expected 1", kind, inputs->size()));
  }
  if (outputs->size() != 1) {
    return base::make_error(
        fmt::format("unexpected {} model output count {}, expected 1", kind, outputs->size()));
  }
  const Declared& input = inputs->front();
  const Declared& output = outputs->front();
  // With both tensors wrong, the input's error is the one reported.
  if (auto checked = check_tensor(input, input_rule); !checked) return std::move(checked).error();
  if (auto checked = check_tensor(output, output_rule); !checked) {
    return std::move(checked).error();
  }
  // The names and the batch size come from copies held in the two lists, so moving the session
  // first does not disturb them. run_image_session later chunks its images by this batch size.
  return EncoderSession{std::move(session), input.name, output.name, fixed_batch_of(input)};
}

TensorRule embedding_output_rule(std::string_view kind, std::uint32_t native_dimension) {
  // The messages are formatted twice. This pass fills in the kind and turns {{}} into {}, so
  // "text" gives "unexpected text output tensor type {}, expected Float32"; check_tensor fills the
  // rest.
  return {
      fmt::format("{} model output is not a tensor", kind), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
      fmt::format("unexpected {} output tensor type {{}}, expected Float32", kind),
      rows_of(native_dimension),
      fmt::format("unexpected {} output shape {{}}, expected [batch, {}]", kind, native_dimension)};
}

const Declared* find_declared(const std::vector<Declared>& values, std::string_view name) {
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const Declared& value) { return value.name == name; });
  // The pointer leads into the caller's vector and holds only while that vector lives unchanged;
  // null means that no value has exactly this name.
  return it == values.end() ? nullptr : &*it;
}

template <typename Session, typename Check>
base::Result<Session> load_and_check(const ort::ModelFile& model, const ort::OrtDevice& device,
                                     Check check) {
  // Session appears only in the return type, so callers name it explicitly while Check is deduced.
  // The check takes the session by value, so a rejected session is destroyed instead of being
  // returned.
  auto session = ort::create_ort_session(model, device);
  if (!session) return std::move(session).error();
  return check(std::move(session).value());
}

}  // namespace

std::string_view element_type_name(ONNXTensorElementDataType type) {
  // Indexed by the enum's numeric value, so the order must follow ONNXTensorElementDataType:
  // Float32 at 1, Int64 at 7, Int4 at 22.
  static constexpr std::string_view kNames[] = {
      "Undefined",      "Float32",    "Uint8",          "Int8",       "Uint16",   "Int16",
      "Int32",          "Int64",      "String",         "Bool",       "Float16",  "Float64",
      "Uint32",         "Uint64",     "Complex64",      "Complex128", "Bfloat16", "Float8E4M3FN",
      "Float8E4M3FNUZ", "Float8E5M2", "Float8E5M2FNUZ", "Uint4",      "Int4"};
  const auto index = static_cast<std::size_t>(type);
  // A value past the end of the table, such as a type added by a newer runtime, reads as
  // "Undefined". The unsigned conversion sends negative values the same way.
  return index < std::size(kNames) ? kNames[index] : kNames[0];
}

base::Result<EncoderSession> check_text_session(Ort::Session session,
                                                std::uint32_t native_dimension,
                                                EngineAdapter adapter) {
  // The adapter fixes both the width of the ids and the length of a row, and the model must
  // declare the same. With a length of 64, an input of [-1, 64] passes and [-1, 32] fails.
  const bool int32_ids = uses_int32_token_ids(adapter);
  const std::size_t length = text_context_length(adapter);
  const TensorRule input{
      "text model input is not a tensor",
      int32_ids ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
      fmt::format("unexpected text input tensor type {{}}, expected {}",
                  int32_ids ? "Int32" : "Int64"),
      rows_of(static_cast<std::uint32_t>(length)),
      fmt::format("unexpected text input shape {{}}, expected [batch, {}]", length)};
  // A text model with a second input, such as an attention mask, is refused by the count check in
  // check_encoder.
  return check_encoder(std::move(session), "text", input,
                       embedding_output_rule("text", native_dimension));
}

base::Result<EncoderSession> check_vision_session(Ort::Session session, std::uint32_t image_size,
                                                  std::uint32_t native_dimension) {
  // The type message is used as written, without a first formatting pass, so its braces are
  // single; the shape message goes through fmt::format and needs them doubled.
  const TensorRule input{
      "vision model input is not a tensor", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
      "unexpected vision input tensor type {}, expected Float32", pixels_of(image_size),
      fmt::format("unexpected vision input shape {{}}, expected [batch, 3, {}, {}]", image_size,
                  image_size)};
  return check_encoder(std::move(session), "vision", input,
                       embedding_output_rule("vision", native_dimension));
}

base::Result<MultimodalSession> check_multimodal_session(Ort::Session session,
                                                         std::uint32_t image_size,
                                                         std::uint32_t native_dimension) {
  // No counts are checked here: the needed tensors are found by name, so further inputs or outputs
  // do not cause a refusal at this point.
  auto inputs = declared_values(session, true);
  if (!inputs) return std::move(inputs).error();
  auto outputs = declared_values(session, false);
  if (!outputs) return std::move(outputs).error();

  const Declared* ids = find_declared(*inputs, kMultimodalIdsInput);
  if (ids == nullptr) return base::make_error("multimodal model is missing input_ids input");
  const Declared* pixels = find_declared(*inputs, kMultimodalPixelsInput);
  if (pixels == nullptr) return base::make_error("multimodal model is missing pixel_values input");

  // Only the rank is checked, so the sequence length may be dynamic or any fixed number. The ids
  // must be Int64, the type run_multimodal_image builds.
  const TensorRule ids_rule{
      "input_ids input is not a tensor", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
      "unexpected input_ids tensor type {}, expected Int64",
      [](const std::vector<std::int64_t>& shape) { return shape.size() == 2; },
      "unexpected input_ids shape {}, expected [batch, sequence]"};
  if (auto checked = check_tensor(*ids, ids_rule); !checked) return std::move(checked).error();
  const TensorRule pixels_rule{
      "pixel_values input is not a tensor", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
      "unexpected pixel_values tensor type {}, expected Float32", pixels_of(image_size),
      fmt::format("unexpected pixel_values shape {{}}, expected [batch, 3, {}, {}]", image_size,
                  image_size)};
  // The pixel input is held to the same shape as in a vision model, since pixel_input fills both
  // kinds.
  if (auto checked = check_tensor(*pixels, pixels_rule); !checked) {
    return std::move(checked).error();
  }

  // Both outputs must exist even though an image run asks for just the image output, because the
  // same session also serves texts.
  const Declared* text = find_declared(*outputs, kMultimodalTextOutput);
  if (text == nullptr) {
    return base::make_error(fmt::format("multimodal model is missing {} output",
                                        base::quote_literal(kMultimodalTextOutput)));
  }
  const Declared* image = find_declared(*outputs, kMultimodalImageOutput);
  if (image == nullptr) {
    return base::make_error(fmt::format("multimodal model is missing {} output",
                                        base::quote_literal(kMultimodalImageOutput)));
  }
  const TensorRule output_rule{
      "multimodal output is not a tensor", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
      "unexpected multimodal output tensor type {}, expected Float32", rows_of(native_dimension),
      fmt::format("unexpected multimodal output shape {{}}, expected [batch, {}]",
                  native_dimension)};
  // One rule covers both outputs: text and image embeddings must have the same native dimension.
  // The text output is tested first.
  for (const Declared* output : {text, image}) {
    if (auto checked = check_tensor(*output, output_rule); !checked) {
      return std::move(checked).error();
    }
  }
  // Only the session is kept: its tensor names are constants, and no batch size is recorded.
  return MultimodalSession{std::move(session)};
}

base::Result<EncoderSession> load_text_session(const ort::ModelFile& model,
                                               const ort::OrtDevice& device,
                                               std::uint32_t native_dimension,
                                               EngineAdapter adapter) {
  // Capturing by reference is sound because load_and_check calls the lambda before this function
  // returns.
  return load_and_check<EncoderSession>(model, device, [&](Ort::Session session) {
    return check_text_session(std::move(session), native_dimension, adapter);
  });
}

base::Result<EncoderSession> load_vision_session(const ort::ModelFile& model,
                                                 const ort::OrtDevice& device,
                                                 std::uint32_t image_size,
                                                 std::uint32_t native_dimension) {
  return load_and_check<EncoderSession>(model, device, [&](Ort::Session session) {
    return check_vision_session(std::move(session), image_size, native_dimension);
  });
}

base::Result<MultimodalSession> load_multimodal_session(const ort::ModelFile& model,
                                                        const ort::OrtDevice& device,
                                                        std::uint32_t image_size,
                                                        std::uint32_t native_dimension) {
  return load_and_check<MultimodalSession>(model, device, [&](Ort::Session session) {
    return check_multimodal_session(std::move(session), image_size, native_dimension);
  });
}

// Each loader owns copies of its parameters (std::bind_front stores them by value).
embedding::EncoderSlot<EncoderSession>::Loader text_session_loader(ort::ModelFile model,
                                                                   ort::OrtDevice device,
                                                                   std::uint32_t native_dimension,
                                                                   EngineAdapter adapter) {
  // Nothing is loaded yet. The load function takes the model and device by const reference, so a
  // call leaves the bound copies intact and the loader can be called again.
  return std::bind_front(&load_text_session, std::move(model), device, native_dimension, adapter);
}

embedding::EncoderSlot<EncoderSession>::Loader vision_session_loader(
    ort::ModelFile model, ort::OrtDevice device, std::uint32_t image_size,
    std::uint32_t native_dimension) {
  // Image size and dimension are both 32-bit integers, so swapping them would still compile; the
  // order must follow load_vision_session's parameters.
  return std::bind_front(&load_vision_session, std::move(model), device, image_size,
                         native_dimension);
}

embedding::EncoderSlot<MultimodalSession>::Loader multimodal_session_loader(
    ort::ModelFile model, ort::OrtDevice device, std::uint32_t image_size,
    std::uint32_t native_dimension) {
  // The same order of size before dimension applies here, as load_multimodal_session expects.
  return std::bind_front(&load_multimodal_session, std::move(model), device, image_size,
                         native_dimension);
}

}  // namespace orvane::cortex::service::clip
