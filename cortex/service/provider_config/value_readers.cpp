/*
 * Turns single JSON values into the typed values a profile's fields hold, or into a text saying
 * what was found and what was wanted. The read_value overloads check the JSON kind before
 * converting, so a mismatch ends as a returned text rather than an exception from the JSON
 * library. Unsigned integers go through read_unsigned, the optional overloads through
 * read_or_null, and the failure texts are built on describe_found. A failed read leaves the
 * caller's target as it was.
 */
#include "service/provider_config/value_readers.h"

#include "base/unicode_text.h"

#include <charconv>
#include <limits>

namespace orvane::cortex::service::provider_config {

namespace {

// The JSON reader's short names of the numeric kinds.
constexpr std::string_view kU32 = "u32";
constexpr std::string_view kU64 = "u64";
constexpr std::string_view kF64 = "f64";

// Shortest text that reads back as the same double, with ".0" when it would look like an
// integer.
std::string float_text(double value) {
  // The shortest form of a double needs far fewer than 64 characters, so the conversion's error
  // code is not looked at.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // 60000 is written without a point and becomes "60000.0", while 100000 comes out as "1e+05" and
  // stays so. The "n" in the set keeps "inf" and "nan" free of a suffix.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string invalid_integer_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_found(found) + ", expected " + std::string(expected);
}

// An unsigned integer no larger than `max`.
ReadError read_unsigned(const Json& value, std::uint64_t max, std::string_view kind,
                        std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The kind is right here but the size is not, hence "invalid value" and not "invalid type":
    // 4294967296 read as u32 gives "invalid value: integer `4294967296`, expected u32".
    if (n > max) return invalid_integer_value(value, kind);
    out = n;
    return std::nullopt;
  }
  // is_number_integer is also true for unsigned values, so this test has to come after the
  // unsigned one.
  if (value.is_number_integer()) {
    // Negative: the parser keeps non-negative integers unsigned.
    if (value.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(value.get<std::int64_t>());
      return std::nullopt;
    }
    return invalid_integer_value(value, kind);
  }
  // Floats end here even when whole: 5.0 is refused with "floating point `5.0`".
  return invalid_type(value, kind);
}

template <typename T>
ReadError read_or_null(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // Read into a local first, so a value of the wrong kind leaves out unchanged; just an explicit
  // null clears it.
  T inner{};
  if (auto error = read_value(value, inner)) return error;
  out = std::move(inner);
  return std::nullopt;
}

}  // namespace

std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + base::text::quoted_escaped(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

ReadError read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

ReadError read_value(const Json& value, std::optional<std::string>& out) {
  return read_or_null(value, out);
}

ReadError read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

ReadError read_value(const Json& value, std::uint32_t& out) {
  // Read at 64 bits, so an unsigned 4294967296 meets the limit before the cast, which would turn
  // it into 0.
  std::uint64_t wide = 0;
  if (auto error = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), kU32, wide))
    return error;
  out = static_cast<std::uint32_t>(wide);
  return std::nullopt;
}

ReadError read_value(const Json& value, std::uint64_t& out) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), kU64, out);
}

ReadError read_value(const Json& value, std::optional<std::uint64_t>& out) {
  return read_or_null(value, out);
}

ReadError read_value(const Json& value, double& out) {
  // Integers are accepted too, so 5 reads as 5.0; beyond 2^53 an integer may be rounded to the
  // nearest double.
  if (!value.is_number()) return invalid_type(value, kF64);
  out = value.get<double>();
  return std::nullopt;
}

ReadError read_value(const Json& value, std::optional<double>& out) {
  return read_or_null(value, out);
}

ReadError read_value(const Json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return invalid_type(value, "a map");
  // Gathered apart and moved over at the end, so one bad entry discards the whole read. Success
  // replaces the former entries instead of merging with them, and an empty object gives an empty
  // map.
  std::map<std::string, std::string> entries;
  for (const auto& [name, entry] : value.items()) {
    if (!entry.is_string()) return invalid_type(entry, "a string");
    entries.emplace(name, entry.get<std::string>());
  }
  out = std::move(entries);
  return std::nullopt;
}

}  // namespace orvane::cortex::service::provider_config
