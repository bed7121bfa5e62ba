#include "server/wire_validator.h"
#include "base/unicode_text.h"

#include <algorithm>
#include <cstdint>

namespace orvane::cortex::server {
namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptor;

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "";
}

// The wire type a single value of a scalar field is written with.
WireType scalar_wire_type(const Field& field) {
  switch (field.type()) {
    case Field::TYPE_FIXED32:
    case Field::TYPE_SFIXED32:
    case Field::TYPE_FLOAT: return WireType::ThirtyTwoBit;
    case Field::TYPE_FIXED64:
    case Field::TYPE_SFIXED64:
    case Field::TYPE_DOUBLE: return WireType::SixtyFourBit;
    default: return WireType::Varint;
  }
}

// A reader over the whole message. Nested records are not cut out as views of their
// own: a value inside a record may run past the record's end into the rest of the
// message, which the record then reports as "delimited length exceeded" once its loop
// is over, while running past the end of the message is "buffer underflow" at once.
// `depth` is the nesting allowance left; every function returns false on the first
// fault and leaves it in error_.
class Checker {
 public:
  explicit Checker(std::string_view bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

  std::optional<DecodeError> run(const pb::Descriptor& type) {
    while (remaining() > 0) {
      std::uint32_t tag = 0;
      WireType wire_type{};
      if (!decode_key(tag, wire_type) || !merge_field(type, tag, wire_type, kRecursionLimit)) {
        return std::move(error_);
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t remaining() const { return size_ - pos_; }

  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }

  bool decode_varint(std::uint64_t& value) {
    value = 0;
    const std::size_t available = std::min<std::size_t>(10, remaining());
    for (std::size_t i = 0; i < available; ++i) {
      const std::uint8_t byte = data_[pos_ + i];
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        // The tenth byte may only carry the top bit of a 64-bit value.
        if (i == 9 && byte >= 0x02) return fail("invalid varint");
        pos_ += i + 1;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool decode_key(std::uint32_t& tag, WireType& wire_type) {
    std::uint64_t key = 0;
    if (!decode_varint(key)) return false;
    if (key > UINT32_MAX) return fail("invalid key value: " + std::to_string(key));
    const std::uint64_t type = key & 0x07;
    if (type > 5) return fail("invalid wire type value: " + std::to_string(type));
    wire_type = static_cast<WireType>(type);
    tag = static_cast<std::uint32_t>(key) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool check_wire_type(WireType expected, WireType actual) {
    if (expected == actual) return true;
    return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                wire_type_name(expected) + ")");
  }

  bool advance(std::uint64_t length) {
    if (length > remaining()) return fail("buffer underflow");
    pos_ += static_cast<std::size_t>(length);
    return true;
  }

  // A length prefix followed by entries read by `entry` until the declared end.
  template <class Entry>
  bool merge_loop(Entry&& entry) {
    std::uint64_t length = 0;
    if (!decode_varint(length)) return false;
    if (length > remaining()) return fail("buffer underflow");
    const std::size_t end = pos_ + static_cast<std::size_t>(length);
    while (pos_ < end) {
      if (!entry()) return false;
    }
    if (pos_ != end) return fail("delimited length exceeded");
    return true;
  }

  // One field of `message`; a fault inside it gains the entry (message, field).
  bool merge_field(const pb::Descriptor& message, std::uint32_t tag, WireType wire_type,
                   int depth) {
    const Field* field = message.FindFieldByNumber(static_cast<int>(tag));
    if (field == nullptr) return skip_field(wire_type, tag, depth);
    if (merge_value(*field, wire_type, depth)) return true;
    const pb::OneofDescriptor* oneof = field->real_containing_oneof();
    error_.path.emplace_back(message.name(), oneof != nullptr ? oneof->name() : field->name());
    return false;
  }

  bool merge_value(const Field& field, WireType wire_type, int depth) {
    switch (field.type()) {
      case Field::TYPE_MESSAGE:
        if (field.is_map()) return merge_map_entry(*field.message_type(), wire_type, depth);
        return merge_message(*field.message_type(), wire_type, depth);
      case Field::TYPE_GROUP:
        return merge_group(*field.message_type(), static_cast<std::uint32_t>(field.number()),
                           wire_type, depth);
      case Field::TYPE_STRING:
      case Field::TYPE_BYTES:
        return merge_length_delimited(field.type() == Field::TYPE_STRING, wire_type);
      default: break;
    }
    const WireType natural = scalar_wire_type(field);
    if (field.is_repeated() && wire_type == WireType::LengthDelimited) {
      return merge_packed(natural);
    }
    return check_wire_type(natural, wire_type) && read_scalar(natural);
  }

  bool merge_length_delimited(bool utf8_text, WireType wire_type) {
    if (!check_wire_type(WireType::LengthDelimited, wire_type)) return false;
    std::uint64_t length = 0;
    if (!decode_varint(length)) return false;
    const std::size_t start = pos_;
    if (!advance(length)) return false;
    if (utf8_text && !base::text::is_valid_utf8(std::string_view(
                         reinterpret_cast<const char*>(data_ + start), pos_ - start))) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    return true;
  }

  bool read_scalar(WireType natural) {
    switch (natural) {
      case WireType::Varint: {
        std::uint64_t ignored = 0;
        return decode_varint(ignored);
      }
      case WireType::ThirtyTwoBit: return advance(4);
      default: return advance(8);
    }
  }

  bool merge_packed(WireType natural) {
    if (natural == WireType::Varint) {
      return merge_loop([&] { return read_scalar(natural); });
    }
    // Fixed-width values: the outcome of reading them one by one follows from the length.
    const std::size_t width = natural == WireType::ThirtyTwoBit ? 4 : 8;
    std::uint64_t length = 0;
    if (!decode_varint(length)) return false;
    if (length > remaining()) return fail("buffer underflow");
    if (length % width == 0) return advance(length);
    const std::size_t last = pos_ + static_cast<std::size_t>(length / width * width);
    if (size_ - last < width) return fail("buffer underflow");
    return fail("delimited length exceeded");
  }

  // A nested record must come with its own wire type and takes one level of allowance.
  bool enter(WireType expected, WireType actual, int depth) {
    return check_wire_type(expected, actual) && (depth > 0 || fail("recursion limit reached"));
  }

  // Keys and their fields, up to the record's declared end.
  template <class Entry>
  bool keyed_record(Entry&& entry) {
    return merge_loop([&] {
      std::uint32_t tag = 0;
      WireType wire_type{};
      return decode_key(tag, wire_type) && entry(tag, wire_type);
    });
  }

  // Keys and their fields, up to the end-group key of the group opened with `tag`.
  template <class Entry>
  bool group_body(std::uint32_t tag, Entry&& entry) {
    for (;;) {
      std::uint32_t inner_tag = 0;
      WireType inner{};
      if (!decode_key(inner_tag, inner)) return false;
      if (inner == WireType::EndGroup) return inner_tag == tag || fail("unexpected end group tag");
      if (!entry(inner_tag, inner)) return false;
    }
  }

  bool merge_message(const pb::Descriptor& type, WireType wire_type, int depth) {
    return enter(WireType::LengthDelimited, wire_type, depth) &&
           keyed_record([&](std::uint32_t tag, WireType inner) {
             return merge_field(type, tag, inner, depth - 1);
           });
  }

  // Map entries carry no names of their own in the fault's path: a fault in a key or a
  // value is reported against the map field.
  bool merge_map_entry(const pb::Descriptor& entry, WireType wire_type, int depth) {
    return enter(WireType::LengthDelimited, wire_type, depth) &&
           keyed_record([&](std::uint32_t tag, WireType inner) {
             const Field* field = entry.FindFieldByNumber(static_cast<int>(tag));
             if (field == nullptr) return skip_field(inner, tag, depth - 1);
             return merge_value(*field, inner, depth - 1);
           });
  }

  bool merge_group(const pb::Descriptor& type, std::uint32_t tag, WireType wire_type, int depth) {
    return enter(WireType::StartGroup, wire_type, depth) &&
           group_body(tag, [&](std::uint32_t inner_tag, WireType inner) {
             return merge_field(type, inner_tag, inner, depth - 1);
           });
  }

  bool skip_field(WireType wire_type, std::uint32_t tag, int depth) {
    if (depth == 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    switch (wire_type) {
      case WireType::Varint: return decode_varint(length);
      case WireType::ThirtyTwoBit: return advance(4);
      case WireType::SixtyFourBit: return advance(8);
      case WireType::LengthDelimited: return decode_varint(length) && advance(length);
      case WireType::StartGroup:
        return group_body(tag, [&](std::uint32_t inner_tag, WireType inner) {
          return skip_field(inner, inner_tag, depth - 1);
        });
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  DecodeError error_;
};

}  // namespace

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

std::optional<DecodeError> check_wire(const google::protobuf::Descriptor& type,
                                      std::string_view bytes) {
  return Checker(bytes).run(type);
}

}  // namespace orvane::cortex::server
