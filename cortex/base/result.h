#pragma once

// Errors of the embedding side are values: a message that callers put into their replies,
// and, for file-system and parser failures, the underlying cause. Only the message is ever
// shown to a client; the cause is kept for diagnostics.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane::cortex::service {

struct Error {
  std::string message;
  std::string cause;
};

inline Error make_error(std::string message, std::string cause = {}) {
  return Error{std::move(message), std::move(cause)};
}

// A value or an Error. Implicitly built from either, so functions can `return value;` and
// `return make_error(...);`.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace orvane::cortex::service
