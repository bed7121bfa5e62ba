#pragma once

// Checks an encoded protobuf message against its descriptor before the generated code
// parses it. The generated parser accepts or rejects input on rules of its own and says
// nothing about where a fault lies; this check reads the bytes the way the service's
// decoder is defined to, and names the first fault with the message and field in which
// it arose, innermost first, in the service's own words.

#include <google/protobuf/descriptor.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::cortex::server {

// Nesting allowance counted from the top-level message: nested messages and groups
// inside skipped fields each take one level.
inline constexpr int kRecursionLimit = 100;

struct DecodeError {
  // (message name, field name) per enclosing field, innermost first.
  std::vector<std::pair<std::string, std::string>> path;
  std::string description;

  // "failed to decode Protobuf message: " + "Message.field: " per entry + description.
  std::string text() const;
};

// The first fault of `bytes` read as a `type` message, or nothing when it decodes.
std::optional<DecodeError> check_wire(const google::protobuf::Descriptor& type,
                                      std::string_view bytes);

}  // namespace orvane::cortex::server
