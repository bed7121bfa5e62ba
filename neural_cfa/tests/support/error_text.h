#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace orvane::neural_cfa::test {

// The text of the std::runtime_error that `call` throws, or "(no error)".
inline std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace orvane::neural_cfa::test
