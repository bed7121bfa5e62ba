#pragma once

#include <stdexcept>
#include <string>

namespace orvane::test {

// The text of the std::runtime_error that `fn` throws, or "<no error>" when it returns.
template <typename Fn>
std::string ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace orvane::test
