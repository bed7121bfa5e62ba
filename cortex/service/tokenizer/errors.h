#pragma once

// Failures inside the tokenizer. They never leave the library: the loader and the encoder
// turn them into error values at their boundary.

#include <stdexcept>
#include <string>

namespace orvane::cortex::service::tokenizer {

// The definition cannot be used; the text says why.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text cannot be encoded with a loaded definition.
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvane::cortex::service::tokenizer
