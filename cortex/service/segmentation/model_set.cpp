/*
 * Turns a model directory into a ready ModelSet, or into one ModelNotReady error. The loader
 * checks the directory text, validates the set file and its version, and reads the head thresholds
 * before it starts on the models, so cheap failures come before slow loads. The models are then
 * loaded one at a time through the device, each timed, logged and recorded. They stay in local
 * variables until the last has succeeded, and only then move into the set, so an early return
 * releases whatever was loaded.
 */
#include "service/segmentation/model_set.h"

#include "base/bounded_file.h"
#include "base/request_path.h"
#include "base/text_format.h"
#include "logging/logging.h"
#include "service/segmentation/echo_text.h"
#include "service/segmentation/engine_clock.h"
#include "service/segmentation/model_sessions.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <utility>

namespace orvane::cortex::service::segmentation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// validate_model_set accepts any positive version; load_model_files compares it with this one. The
// refusal message there spells out its range as literal text, so the two must change together.
constexpr std::uint64_t kSupportedVersion = 1;

// The parser's own words, without its "[json.exception.parse_error.101] " tag.
std::string parser_message(const Json::parse_error& error) {
  // A view into the exception's own text, copied into a string before returning. Only the first "]
  // " ends the tag, so later brackets in the message are kept.
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

SegmentationError not_ready(std::string message) {
  return segmentation_error(SegmentationErrorKind::ModelNotReady, std::move(message));
}

// validation.{key}.threshold as a 32-bit float; a non-object on the way counts as missing.
SegResult<float> threshold_at(const Json& document, const std::string& key,
                              const std::string& path) {
  // Walks down one key at a time. The contains test has to precede the lookup, because operator[]
  // on a const object is undefined for an absent key. With {"validation": 3} the first step
  // succeeds, the second finds a number instead of an object, and the threshold counts as missing.
  const Json* node = &document;
  for (const char* step : {"validation", key.c_str(), "threshold"}) {
    if (!node->is_object() || !node->contains(step)) {
      node = nullptr;
      break;
    }
    node = &(*node)[step];
  }
  // Integers pass as well as fractions, so a threshold written as 1 becomes 1.0F. A string such as
  // "0.5" is refused with the same message as a missing key.
  if (node == nullptr || !node->is_number()) {
    return not_ready(path + ": the head thresholds have no validation." + key + ".threshold");
  }
  return static_cast<float>(node->get<double>());
}

// Loads one model through `load` and records its residency.
template <typename Model, typename Load>
SegResult<std::unique_ptr<Model>> load_one(SegmentationDevice& device, ModelRole role, Load load,
                                           std::vector<ModelResidency>& residency) {
  // The clock covers only the load call, not the logging. Residency gets its entry after success,
  // so the order of the load_one calls is the order of the list.
  const auto started = EngineClock::now();
  auto model = load();
  if (!model) return segmentation_error(SegmentationErrorKind::ModelNotReady, model.error());
  const std::int64_t load_ms = whole_ms_since(started);
  const std::string label = device.device_label();
  logging::info(kEngineLogTarget, "loaded segmentation " + std::string(residency_role_text(role)) +
                                      " on " + label + " in " + std::to_string(load_ms) + " ms");
  residency.push_back({role, label, load_ms});
  return std::move(*model);
}

}  // namespace

// model_set.h only forward-declares ModelRole, so this wrapper gives its users the role text
// without including model_sessions.h.
std::string_view residency_role_text(ModelRole role) { return model_role_text(role); }

// Returns the reason for the first check that fails. It judges the form of the file only: version
// 2 is valid here and is refused later by load_model_files.
base::Expected<std::uint64_t, std::string> validate_model_set(std::string_view bytes) {
  Json document;
  try {
    document = Json::parse(bytes);
  } catch (const Json::parse_error& error) {
    return base::unexpected("not JSON: " + parser_message(error));
  }
  if (!document.is_object()) return base::unexpected(std::string("not a JSON object"));
  const auto schema = document.find("schema");
  // The integer test is needed because the JSON library compares 1.0 and 1 as equal; with it, a
  // schema of 1.0 is refused.
  if (schema == document.end() || !schema->is_number_integer() || *schema != 1) {
    return base::unexpected(std::string("schema is not 1"));
  }
  const auto kind = document.find("kind");
  // A value of another type simply compares unequal to the text, so it needs no type check of its
  // own.
  if (kind == document.end() || *kind != "orvane-ai-model-set") {
    return base::unexpected(std::string("kind is not orvane-ai-model-set"));
  }
  const auto id = document.find("id");
  if (id == document.end() || *id != "orvane-ai-mask") {
    return base::unexpected(std::string("id is not orvane-ai-mask"));
  }
  const auto version = document.find("model_set_version");
  // The parser stores non-negative integers as unsigned, so this refuses -1, 1.0 and "1", and 0 is
  // excluded separately. An integer too large for 64 bits is parsed as floating point and refused
  // too.
  if (version == document.end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() == 0) {
    return base::unexpected(std::string("model_set_version is not a positive integer"));
  }
  return version->get<std::uint64_t>();
}

// Both thresholds are required, and the first one missing is reported. Valid JSON that is not an
// object, such as [], passes the parse and is then refused by threshold_at as lacking the value.
SegResult<HeadThresholds> read_head_thresholds(const fs::path& directory) {
  const fs::path file = directory / kHeadThresholdsFile;
  const std::string path = echo_text(base::path_text(file));
  auto bytes = base::read_bounded_file(file, kSetFileLimit);
  if (!bytes) {
    return not_ready("segmentation head thresholds " + path + " cannot be read: " + bytes.error());
  }
  Json document;
  try {
    document = Json::parse(*bytes);
  } catch (const Json::parse_error& error) {
    return not_ready(path + ": the head thresholds are not JSON: " + parser_message(error));
  }
  auto presence = threshold_at(document, "presence_best_f1_person", path);
  if (!presence) return std::move(presence).error();
  auto person_list = threshold_at(document, "person_list_best_f1_nms", path);
  if (!person_list) return std::move(person_list).error();
  return HeadThresholds{*presence, *person_list};
}

SegResult<std::unique_ptr<ModelSet>> load_model_files(SegmentationDevice& device,
                                                      const std::string& directory) {
  auto checked = base::RequestPath::from_text("model_directory", directory);
  if (!checked) return not_ready(std::move(checked).error());
  // A reference into `checked`, which must therefore stay alive until the last model is loaded;
  // the load lambdas below use `dir` as well.
  const fs::path& dir = checked->path();
  const fs::path set_file = dir / kModelSetFile;
  const std::string path = echo_text(base::path_text(set_file));
  auto bytes = base::read_bounded_file(set_file, kSetFileLimit);
  if (!bytes) {
    return not_ready("the ZI Voro model set file " + path + " cannot be read: " + bytes.error());
  }
  auto version = validate_model_set(*bytes);
  if (!version) {
    return not_ready("the ZI Voro model set file " + path + " is not valid: " + version.error());
  }
  if (*version != kSupportedVersion) {
    return not_ready("ZI Voro model set version " + std::to_string(*version) + " in " + path +
                     " is not supported: this sidecar runs versions 1 to 1");
  }
  auto thresholds = read_head_thresholds(dir);
  if (!thresholds) return std::move(thresholds).error();

  auto set = std::make_unique<ModelSet>();
  set->directory = directory;
  set->device_label = device.device_label();
  set->backend_name = device.backend_name();
  set->head_thresholds = *thresholds;
  auto& residency = set->residency;

  // The lambda captures by reference, which is fine because load_one calls it before returning.
  // The same pattern repeats for the other models, and their sequence must follow the order of
  // ModelRole, which is documented as the load order.
  auto encoder = load_one<ImageEncoder>(
      device, ModelRole::Encoder, [&] { return device.load_encoder(dir); }, residency);
  if (!encoder) return std::move(encoder).error();
  auto decoder = load_one<PromptDecoder>(
      device, ModelRole::Decoder, [&] { return device.load_decoder(dir); }, residency);
  if (!decoder) return std::move(decoder).error();
  auto head = load_one<PeopleSkyHead>(
      device, ModelRole::Head, [&] { return device.load_people_sky_head(dir); }, residency);
  if (!head) return std::move(head).error();
  auto subject = load_one<SubjectModel>(
      device, ModelRole::Subject, [&] { return device.load_subject_model(dir); }, residency);
  if (!subject) return std::move(subject).error();
  auto sky_head = load_one<SkyHead>(
      device, ModelRole::SkyHead, [&] { return device.load_sky_head(dir); }, residency);
  if (!sky_head) return std::move(sky_head).error();

  // The set is still held only by this function, so no other request can be using its locks while
  // the models are put in place.
  set->encoder.set_unshared(std::move(*encoder));
  set->decoder.set_unshared(std::move(*decoder));
  set->head.set_unshared(std::move(*head));
  set->subject.set_unshared(std::move(*subject));
  set->sky_head.set_unshared(std::move(*sky_head));
  return set;
}

// Compares the text only and never touches the disk. "/m/./set" and "/m/set" both reduce to "/",
// "m", "set" and are equal. Parts named ".." are kept and links are not resolved, so "/m/a/../set"
// differs from "/m/set".
bool same_directory(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& path) {
    std::vector<fs::path> kept;
    for (const auto& part : path) {
      if (!part.empty() && part != ".") kept.push_back(part);
    }
    return kept;
  };
  return parts(a) == parts(b);
}

}  // namespace orvane::cortex::service::segmentation
