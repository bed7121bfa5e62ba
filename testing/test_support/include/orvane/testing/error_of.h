#pragma once

// The text a call fails with, for tables of calls and the exact error each must raise.

#include <stdexcept>
#include <string>

namespace orvane::testing {

// What ErrorOf returns when the call throws nothing; no error text of the system reads so.
inline constexpr const char* kNoError = "(no error)";

// The what() text of the std::runtime_error (or derived) that `call` throws, or kNoError when
// it returns. Any other exception passes through, so the test reports it as unexpected.
template <typename Call>
std::string ErrorOf(Call&& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return kNoError;
}

}  // namespace orvane::testing
