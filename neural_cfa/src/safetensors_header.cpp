/*
 * Turns a safetensors JSON header into a map of checked members in one pass of nlohmann's SAX
 * parser. HeaderReader keeps a stack of roles, one per open container, and the role on top decides
 * what the next key or value means. Values gather in entry_ or metadata_ until the closing bracket
 * turns them into a HeaderMember, with PlanTensor checking tensor entries at that point. A
 * callback stops the parse by returning false after recording the reason, which
 * ReadSafetensorsHeader then throws.
 */
#include "safetensors_header.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <stdexcept>

namespace orvane::nn::safetensors_detail {
namespace {

using Json = nlohmann::json;

// The largest count whose size at four bytes per element still fits in 64 bits: four times this is
// 2^64 - 4.
constexpr uint64_t kMaxElementCount = (uint64_t{1} << 62) - 1;

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error("safetensors: " + text); }

// What the reader needs of one scalar value.
struct Scalar {
  enum class Kind { Other, String, Integer } kind = Kind::Other;
  int64_t as_signed = 0;
  uint64_t as_unsigned = 0;
  // Points at the parser's own string, so it is good only during the callback; whoever keeps the
  // text must copy it.
  const std::string* text = nullptr;
};

// Both readings are kept because shapes use the signed one and offsets the unsigned one. A
// negative offset becomes a huge unsigned number, while an extent of 2^63 or more turns negative
// and is refused as such.
Scalar SignedScalar(int64_t value) { return {Scalar::Kind::Integer, value, static_cast<uint64_t>(value), nullptr}; }
Scalar UnsignedScalar(uint64_t value) { return {Scalar::Kind::Integer, static_cast<int64_t>(value), value, nullptr}; }

// The facts of one tensor entry, in the form its checks read them.
struct RawEntry {
  // Wrong means the key was there with an unsuitable kind of value. PlanTensor reports it with the
  // same message as Absent.
  enum class Field { Absent, Wrong, Present };
  enum class ShapeFault { None, NonInteger, Negative };
  Field dtype = Field::Absent;
  std::string dtype_text;
  Field shape = Field::Absent;
  ShapeFault shape_fault = ShapeFault::None;
  std::vector<int64_t> extents;
  Field offsets = Field::Absent;
  std::size_t offset_count = 0;
  bool offsets_integer[2] = {false, false};
  uint64_t offset_values[2] = {0, 0};
};

// Expects extents already known to be non-negative. Shape [2, 3, 4] gives 24 elements and 96
// bytes; an empty shape gives 0, so such an entry must have equal offsets.
uint64_t F32ByteSize(const std::vector<int64_t>& shape) {
  if (shape.empty()) return 0;
  uint64_t product = 1;
  for (int64_t extent : shape) {
    const auto x = static_cast<uint64_t>(extent);
    // Skipping zero avoids dividing by it below. The product then stays 0, though later extents
    // are still visited.
    if (x == 0) {
      product = 0;
      continue;
    }
    // Tests by division before multiplying, since the product itself would wrap silently.
    if (std::numeric_limits<uint64_t>::max() / x < product) Fail("shape product overflow");
    product *= x;
  }
  if (product > kMaxElementCount) Fail("tensor byte size overflow");
  return product * 4;
}

// The entry's checks in the container's order; the first that fails names the fault.
PlannedTensor PlanTensor(const std::string& key, RawEntry& entry) {
  const std::string named = "tensor '" + key + "'";
  if (entry.dtype != RawEntry::Field::Present) Fail(named + " missing dtype");
  if (entry.dtype_text != "F32") Fail(named + " has unsupported dtype '" + entry.dtype_text + "' (v1 requires F32)");
  if (entry.shape != RawEntry::Field::Present) Fail(named + " missing shape array");
  if (entry.shape_fault == RawEntry::ShapeFault::NonInteger) Fail(named + " has non-integer shape element");
  if (entry.shape_fault == RawEntry::ShapeFault::Negative) Fail(named + " has negative shape element");
  if (entry.offsets != RawEntry::Field::Present || entry.offset_count != 2)
    Fail(named + " missing data_offsets [start, end]");
  if (!entry.offsets_integer[0] || !entry.offsets_integer[1]) Fail(named + " data_offsets must be integers");
  // Moves the extents out of the entry, so it must be reset before reuse; FinishEntry does that.
  PlannedTensor planned{std::move(entry.extents), entry.offset_values[0], entry.offset_values[1]};
  // Must precede the size comparison, where an inverted range would wrap to a huge length. Shape
  // [2, 3] with offsets 8 and 32 passes: 24 bytes on both sides.
  if (planned.end < planned.start) Fail(named + " has inverted data_offsets");
  const uint64_t byte_size = F32ByteSize(planned.shape);
  if (planned.end - planned.start != byte_size) {
    Fail(named + " byte size " + std::to_string(planned.end - planned.start) + " does not match F32 shape product " +
         std::to_string(byte_size));
  }
  return planned;
}

// nlohmann's SAX interface. Each open container has a role, from which the next value's
// meaning follows; values nobody reads are only counted for their depth.
class HeaderReader {
 public:
  bool null() { return OnScalar({}); }
  bool boolean(bool) { return OnScalar({}); }
  bool number_integer(int64_t value) { return OnScalar(SignedScalar(value)); }
  bool number_unsigned(uint64_t value) { return OnScalar(UnsignedScalar(value)); }
  // Integers too large for 64 bits also arrive here from the parser, so they count as
  // non-integers.
  bool number_float(double, const std::string&) { return OnScalar({}); }
  bool string(std::string& value) { return OnScalar({Scalar::Kind::String, 0, 0, &value}); }
  // JSON text cannot contain binary values, but the SAX interface requires this callback.
  bool binary(Json::binary_t&) { return OnScalar({}); }
  bool start_object(std::size_t) { return OnOpen(true); }
  bool start_array(std::size_t) { return OnOpen(false); }
  bool end_object() { return OnClose(); }
  bool end_array() { return OnClose(); }
  bool key(std::string& name) {
    // The stack is not empty here, as a key can occur only inside an object whose opening pushed a
    // role. Keys under an ignored container are dropped.
    switch (stack_.back()) {
      case Role::Root:
        member_ = name;
        CountEntry();
        break;
      case Role::Entry: field_ = name; break;
      case Role::Metadata:
        metadata_key_ = name;
        CountEntry();
        break;
      default: break;
    }
    return !fault_;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // A number too large for a double is the library's range error, as from its document parser.
    if (const auto* range = dynamic_cast<const Json::out_of_range*>(&error)) throw *range;
    syntax_error_ = error.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& fault() const { return fault_; }
  bool root_is_object() const { return root_is_object_; }
  const std::optional<std::string>& syntax_error() const { return syntax_error_; }
  HeaderMembers& members() { return members_; }

 private:
  // Root, Entry and Metadata are objects and receive keys; Shape and Offsets are arrays and
  // receive bare values.
  enum class Role { Ignored, Root, Entry, Metadata, Shape, Offsets };

  bool OnOpen(bool object) {
    // Tested before the push and for ignored containers too. With a limit of 3, the root, an entry
    // and its shape array fit, while an array inside that shape would be the fourth level and ends
    // the parse.
    if (stack_.size() >= static_cast<std::size_t>(kMaxHeaderDepth)) {
      too_deep_ = true;
      return false;
    }
    // The role is worked out before the push, while the parent is still on top of the stack.
    stack_.push_back(RoleOfContainer(object));
    return !fault_;
  }

  bool OnClose() {
    // member_ still names the closing member, because keys inside an entry or the metadata go to
    // other fields.
    const Role closed = stack_.back();
    stack_.pop_back();
    if (closed == Role::Entry) {
      FinishEntry();
    } else if (closed == Role::Metadata) {
      FinishMetadata();
    }
    return !fault_;
  }

  // The role of a container that opens as the next value of the innermost open one.
  Role RoleOfContainer(bool object) {
    if (stack_.empty()) {
      // An array as root is read through as ignored and refused at the end as not an object.
      root_is_object_ = object;
      return object ? Role::Root : Role::Ignored;
    }
    switch (stack_.back()) {
      case Role::Root:
        if (object) {
          if (member_ == kMetadataKey) {
            metadata_.clear();
            return Role::Metadata;
          }
          // A fresh entry keeps fields of an earlier one from standing in for missing ones.
          entry_ = RawEntry{};
          return Role::Entry;
        }
        StoreNonObjectMember();
        return Role::Ignored;
      case Role::Entry:
        if (!object && field_ == "shape") {
          // Clearing the earlier state lets a repeated shape key take the last array, as
          // data_offsets does below.
          entry_.shape = RawEntry::Field::Present;
          entry_.shape_fault = RawEntry::ShapeFault::None;
          entry_.extents.clear();
          return Role::Shape;
        }
        if (!object && field_ == "data_offsets") {
          entry_.offsets = RawEntry::Field::Present;
          entry_.offset_count = 0;
          entry_.offsets_integer[0] = entry_.offsets_integer[1] = false;
          return Role::Offsets;
        }
        // A default scalar has kind Other, so a container under dtype, or an object where an array
        // belongs, marks the field Wrong. Unknown fields are ignored.
        SetEntryField({});
        return Role::Ignored;
      case Role::Metadata: metadata_.insert_or_assign(metadata_key_, std::nullopt); return Role::Ignored;
      case Role::Shape:
      case Role::Offsets: OnScalar({}); return Role::Ignored;
      case Role::Ignored: return Role::Ignored;
    }
    return Role::Ignored;
  }

  bool OnScalar(const Scalar& value) {
    if (stack_.empty()) {
      return true;  // a scalar header: refused as not an object once the text is read
    }
    switch (stack_.back()) {
      case Role::Root: StoreNonObjectMember(); break;
      case Role::Entry: SetEntryField(value); break;
      case Role::Metadata:
        if (value.kind == Scalar::Kind::String) {
          metadata_.insert_or_assign(metadata_key_, *value.text);
        } else {
          // An empty optional marks a non-string value without failing yet. The check waits for
          // the closing brace, so a later string under the same key replaces it: {"a": 1, "a":
          // "x"} is accepted.
          metadata_.insert_or_assign(metadata_key_, std::nullopt);
        }
        break;
      case Role::Shape:
        // The first shape fault sticks: [2, "x", -1] is reported as non-integer, not negative.
        if (entry_.shape_fault != RawEntry::ShapeFault::None) break;
        if (value.kind != Scalar::Kind::Integer) {
          entry_.shape_fault = RawEntry::ShapeFault::NonInteger;
        } else if (value.as_signed < 0) {
          entry_.shape_fault = RawEntry::ShapeFault::Negative;
        } else {
          entry_.extents.push_back(value.as_signed);
        }
        break;
      case Role::Offsets:
        // Guards the two-element arrays, while the count keeps rising so that [0, 4, 8] is refused
        // for having three offsets.
        if (entry_.offset_count < 2) {
          entry_.offsets_integer[entry_.offset_count] = value.kind == Scalar::Kind::Integer;
          entry_.offset_values[entry_.offset_count] = value.as_unsigned;
        }
        ++entry_.offset_count;
        break;
      case Role::Ignored: break;
    }
    return !fault_;
  }

  // A scalar, or a container that is not the array the field needs, as the current field.
  void SetEntryField(const Scalar& value) {
    if (field_ == "dtype") {
      const bool text = value.kind == Scalar::Kind::String;
      entry_.dtype = text ? RawEntry::Field::Present : RawEntry::Field::Wrong;
      entry_.dtype_text = text ? *value.text : std::string();
    } else if (field_ == "shape") {
      entry_.shape = RawEntry::Field::Wrong;
      entry_.extents.clear();
    } else if (field_ == "data_offsets") {
      entry_.offsets = RawEntry::Field::Wrong;
    }
  }

  // The first fault ends the reading: nothing after it is parsed or kept.
  void SetFault(std::string text) {
    if (!fault_) {
      fault_ = std::move(text);
    }
  }

  void CountEntry() {
    // Exactly kMaxHeaderEntries is still allowed. Repeated keys count each time, so the limit
    // bounds work done, not only what is stored.
    if (++entries_ > kMaxHeaderEntries) {
      SetFault("JSON header holds more than " + std::to_string(kMaxHeaderEntries) + " entries");
    }
  }

  void StoreNonObjectMember() {
    SetFault(member_ == kMetadataKey ? "__metadata__ must be an object"
                                     : "tensor entry '" + member_ + "' must be an object");
  }

  void FinishEntry() {
    HeaderMember member;
    try {
      member.tensor = PlanTensor(member_, entry_);
    } catch (const std::runtime_error& error) {
      // Drops the prefix because ReadSafetensorsHeader adds it again when it throws the fault.
      SetFault(std::string(error.what()).substr(std::string_view("safetensors: ").size()));
      return;
    }
    entry_ = RawEntry{};
    members_.insert_or_assign(member_, std::move(member));
  }

  void FinishMetadata() {
    HeaderMember member;
    member.is_metadata = true;
    for (auto& [key, value] : metadata_) {
      if (!value) {
        SetFault("__metadata__ value for '" + key + "' is not a string");
        return;
      }
      // The map yields pairs in ascending key order, not the order of the text.
      member.metadata.emplace_back(key, std::move(*value));
    }
    metadata_.clear();
    members_.insert_or_assign(member_, std::move(member));
  }

  static constexpr std::string_view kMetadataKey = "__metadata__";

  // The last element is the innermost open container, and the size is the current depth.
  std::vector<Role> stack_;
  bool too_deep_ = false;
  std::optional<std::string> fault_;
  std::size_t entries_ = 0;  // members and metadata pairs seen
  bool root_is_object_ = false;
  std::optional<std::string> syntax_error_;
  std::string member_;
  std::string field_;
  std::string metadata_key_;
  RawEntry entry_;
  std::map<std::string, std::optional<std::string>> metadata_;
  HeaderMembers members_;
};

}  // namespace

HeaderMembers ReadSafetensorsHeader(std::string_view text) {
  HeaderReader reader;
  // Parsing is strict by default: anything but whitespace after the JSON value is a syntax error.
  const bool complete = Json::sax_parse(text, &reader);
  // The recorded reasons are tested before the parse result, since a stop by the reader also makes
  // sax_parse return false and would otherwise be reported as a header that is not an object.
  if (reader.too_deep()) {
    Fail("JSON header nests deeper than " + std::to_string(kMaxHeaderDepth) + " levels");
  }
  if (reader.fault()) Fail(*reader.fault());
  if (reader.syntax_error()) Fail("invalid JSON header: " + *reader.syntax_error());
  if (!complete || !reader.root_is_object()) Fail("header must be a JSON object");
  // The reader is local and finished, so the map is moved out rather than copied.
  return std::move(reader.members());
}

}  // namespace orvane::nn::safetensors_detail
