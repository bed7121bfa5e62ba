#pragma once

// Segmentation errors read as chains: a failure's own text, then what caused it, joined by
// ": ". An error carries the chain of its cause already joined.

#include "base/result.h"

#include <string>

namespace orvane::cortex::service::segmentation {

inline std::string error_chain(const base::Error& error) {
  return error.cause.empty() ? error.message : error.message + ": " + error.cause;
}

inline base::Error caused_by(std::string message, const base::Error& cause) {
  return base::make_error(std::move(message), error_chain(cause));
}

}  // namespace orvane::cortex::service::segmentation
