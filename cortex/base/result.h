#pragma once

// Errors of the service's subsystems are values: a message that callers put into their
// replies, and, for file-system and parser failures, the underlying cause. Only the message
// is ever shown to a client; the cause is kept for diagnostics.

#include "base/expected.h"

#include <string>
#include <utility>

namespace orvane::cortex::base {

struct Error {
  std::string message;
  std::string cause;
};

inline Error make_error(std::string message, std::string cause = {}) {
  return Error{std::move(message), std::move(cause)};
}

// A value or an Error: `return value;` or `return make_error(...);`.
template <typename T>
using Result = Expected<T, Error>;

using Status = Result<void>;

}  // namespace orvane::cortex::base
