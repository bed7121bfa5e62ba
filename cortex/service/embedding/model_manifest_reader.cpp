// The strict reader of the model manifest file.

#include "service/embedding/model_manifest.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <limits>
#include <set>

namespace orvane::cortex::service::embedding {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM parser, but refuses a key given twice in the
// manifest object or in one of its asset objects (the records the reader maps to fields).
// Values under unknown keys are skipped whatever they hold, duplicates included.
class RecordDomBuilder : public nlohmann::json_sax<json> {
 public:
  // Complete only after a successful parse; a refused text can leave a partly built tree here.
  json& document() { return document_; }
  const std::string& error() const { return error_; }

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool value) override { return add(json(value)); }
  bool number_integer(number_integer_t value) override { return add(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
  bool string(string_t& value) override { return add(json(std::move(value))); }
  bool binary(binary_t& value) override { return add(json::binary(value)); }

  // An object is a record when it is the outermost value or a direct element of the assets array.
  // In {"assets":[{"role":"x"}],"extra":{"a":1,"a":2}} the outer object and the one holding "role"
  // are records, while the one under "extra" is not, so its repeated key passes.
  bool start_object(std::size_t) override {
    const bool record = frames_.empty() || (frames_.back().assets_array);
    json* value = place(json::object());
    frames_.push_back(Frame{value, record, false, {}, {}});
    return true;
  }

  // Remembers the name until place() stores the value that follows. Outside records a repeated key
  // simply overwrites the earlier value. Returning false ends the parse, so the duplicate message
  // is the one reported.
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    if (frame.record && !frame.keys.insert(name).second) {
      error_ = fmt::format("duplicate field `{}`", name);
      return false;
    }
    frame.pending_key = name;
    return true;
  }

  bool end_object() override {
    frames_.pop_back();
    return true;
  }

  // A depth of one means the array sits directly in the outermost container, so an "assets" array
  // nested under an unknown key is not taken for the real one. If the outermost container is
  // itself an array, its pending key is empty and the test fails too.
  bool start_array(std::size_t) override {
    // The manifest's "assets" array holds the asset records.
    const bool assets = frames_.size() == 1 && frames_.back().pending_key == "assets";
    json* value = place(json::array());
    frames_.push_back(Frame{value, false, assets, {}, {}});
    return true;
  }

  bool end_array() override {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  // One open container. The pointer leads into document_ and stays valid because only the
  // innermost container grows: an array can reallocate its elements only after the frames of those
  // elements are popped.
  struct Frame {
    json* value;
    bool record;
    bool assets_array;
    std::set<std::string> keys;
    std::string pending_key;
  };

  bool add(json value) {
    place(std::move(value));
    return true;
  }

  // Stores a value where the parse currently stands: as the document itself, at the end of the
  // open array, or under the pending key of the open object. The returned address is that of the
  // stored value, which start_object and start_array need for their new frame.
  json* place(json value) {
    if (frames_.empty()) {
      document_ = std::move(value);
      return &document_;
    }
    Frame& parent = frames_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    json& slot = (*parent.value)[parent.pending_key];
    slot = std::move(value);
    return &slot;
  }

  json document_;
  std::vector<Frame> frames_;
  std::string error_;
};

// Reads the typed fields of one record object; the first fault is kept.
class RecordReader {
 public:
  // Both references must outlive the reader. The manifest reader and the asset readers share one
  // error string, so a fault found in any of them turns the later reads into no-ops.
  RecordReader(const json& object, std::string& error) : object_(object), error_(error) {}

  // Null means either a missing field or an earlier fault; in both cases the error is already set,
  // so callers just return a default.
  const json* field(std::string_view name) {
    if (!error_.empty()) return nullptr;
    const auto it = object_.find(name);
    if (it == object_.end()) {
      error_ = fmt::format("missing field `{}`", name);
      return nullptr;
    }
    return &*it;
  }

  // A JSON null is present but not a string, so it is refused here as a wrong type and not as a
  // missing field.
  std::string text(std::string_view name) {
    const json* value = field(name);
    if (value == nullptr) return {};
    if (!value->is_string()) {
      error_ = fmt::format("invalid type for field `{}`: {}, expected a string", name,
                           value->type_name());
      return {};
    }
    return value->get<std::string>();
  }

  // Accepts an integer that fits the width of the target type. For 32 bits, 4294967295 passes and
  // 4294967296 is refused; 512.0 is refused because it was parsed as a float, and -1 because it is
  // negative. The second alternative exists for "-0", which nlohmann stores as a signed integer
  // and which counts as 0.
  template <typename Unsigned>
  Unsigned number(std::string_view name) {
    const json* value = field(name);
    if (value == nullptr) return 0;
    const bool fits = (value->is_number_unsigned() &&
                       value->get<std::uint64_t>() <= std::numeric_limits<Unsigned>::max()) ||
                      (value->is_number_integer() && !value->is_number_unsigned() &&
                       value->get<std::int64_t>() == 0);
    if (!fits) {
      error_ = fmt::format("invalid value for field `{}`: {}, expected an unsigned {}-bit integer",
                           name, value->dump(), std::numeric_limits<Unsigned>::digits);
      return 0;
    }
    return static_cast<Unsigned>(value->is_number_unsigned() ? value->get<std::uint64_t>() : 0);
  }

 private:
  const json& object_;
  std::string& error_;
};

// The order of the reads decides which fault is reported when an object has several. After a fault
// the remaining fields stay empty or zero, so the result is usable only while error is empty.
ResolvedAssetManifest read_asset(const json& object, std::string& error) {
  RecordReader reader(object, error);
  ResolvedAssetManifest asset;
  asset.role = reader.text("role");
  asset.repo_id = reader.text("repo_id");
  asset.revision = reader.text("revision");
  asset.remote_path = reader.text("remote_path");
  asset.local_path = reader.text("local_path");
  asset.size_bytes = reader.number<std::uint64_t>("size_bytes");
  asset.sha256 = reader.text("sha256");
  return asset;
}

ResolvedModelManifest read_manifest(const json& object, std::string& error) {
  RecordReader reader(object, error);
  ResolvedModelManifest manifest;
  manifest.profile_id = reader.text("profile_id");
  manifest.model_id = reader.text("model_id");
  manifest.revision = reader.text("revision");
  manifest.engine_profile_id = reader.text("engine_profile_id");
  manifest.language = reader.text("language");
  manifest.embedding_dimension = reader.number<std::uint32_t>("embedding_dimension");
  manifest.native_embedding_dimension = reader.number<std::uint32_t>("native_embedding_dimension");
  manifest.image_size = reader.number<std::uint32_t>("image_size");
  manifest.embedding_transform = reader.text("embedding_transform");
  manifest.model_root = reader.text("model_root");
  const json* assets = reader.field("assets");
  // The error may stem from an earlier field; either way there is no array to walk.
  if (assets == nullptr) return manifest;
  if (!assets->is_array()) {
    error =
        fmt::format("invalid type for field `assets`: {}, expected an array", assets->type_name());
    return manifest;
  }
  // An empty array is accepted. The loop stops at the first bad element, and the partly filled
  // manifest is discarded by parse_model_manifest.
  for (const json& item : *assets) {
    if (!item.is_object()) {
      error = fmt::format("invalid type for an asset: {}, expected an object", item.type_name());
      return manifest;
    }
    manifest.assets.push_back(read_asset(item, error));
    if (!error.empty()) return manifest;
  }
  return manifest;
}

}  // namespace

base::Result<ResolvedModelManifest> parse_model_manifest(std::string_view text) {
  // A byte order mark is not white space; nlohmann would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return base::make_error("expected value at line 1 column 1");
  }
  RecordDomBuilder builder;
  // The last argument makes the parse strict: content after the JSON value is an error. Syntax
  // faults and duplicate keys surface here, before any check for missing fields or wrong types.
  const bool parsed = json::sax_parse(text, &builder, json::input_format_t::json, true);
  if (!parsed) {
    return base::make_error(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  // A bare number, string or array is valid JSON and gets this far, but has no fields to read.
  if (!builder.document().is_object()) {
    return base::make_error(fmt::format("invalid type: {}, expected a manifest object",
                                        builder.document().type_name()));
  }
  std::string error;
  ResolvedModelManifest manifest = read_manifest(builder.document(), error);
  if (!error.empty()) return base::make_error(std::move(error));
  return manifest;
}

}  // namespace orvane::cortex::service::embedding
