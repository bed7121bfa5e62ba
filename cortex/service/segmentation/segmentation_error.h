#pragma once

// The one error of every segmentation engine operation: a kind, which decides what the
// response header reports, and a message. Failures of the layers beneath (model loads and
// runs, image conversions) arrive as an Error and are turned into one of these with their
// whole chain as the message.

#include "base/result.h"
#include "service/segmentation/error_chain.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::cortex::service::segmentation {

enum class SegmentationErrorKind : std::uint8_t {
  ModelNotReady,
  InvalidInput,
  SessionNotFound,
  ImageNotCached,
  Internal,
};

struct SegmentationError {
  SegmentationErrorKind kind = SegmentationErrorKind::Internal;
  std::string message;

  bool operator==(const SegmentationError&) const = default;
};

template <typename T>
using SegResult = base::Expected<T, SegmentationError>;

inline SegmentationError segmentation_error(SegmentationErrorKind kind, std::string message) {
  return SegmentationError{kind, std::move(message)};
}

// A lower layer's failure, its causes joined with ": ".
inline SegmentationError segmentation_error(SegmentationErrorKind kind, const base::Error& cause) {
  return SegmentationError{kind, error_chain(cause)};
}

inline SegmentationError invalid_input(std::string message) {
  return {SegmentationErrorKind::InvalidInput, std::move(message)};
}

inline SegmentationError internal_error(std::string message) {
  return {SegmentationErrorKind::Internal, std::move(message)};
}

inline SegmentationError models_not_loaded() {
  return {SegmentationErrorKind::ModelNotReady, "segmentation models are not loaded"};
}

// "segmentation {name} lock poisoned"
inline SegmentationError lock_poisoned(std::string_view name) {
  return internal_error("segmentation " + std::string(name) + " lock poisoned");
}

}  // namespace orvane::cortex::service::segmentation
