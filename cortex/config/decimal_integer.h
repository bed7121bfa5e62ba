#pragma once

// Decimal integers of a fixed width as settings are written: an optional "+" (or "-" for
// signed types), then digits only. Failures name their reason in the service's own words.

#include <limits>
#include <string_view>
#include <type_traits>

#include "base/expected.h"

namespace orvane::cortex::config {

enum class IntegerError { empty, invalid_digit, too_large, too_small };

constexpr std::string_view integer_error_text(IntegerError error) {
  switch (error) {
    case IntegerError::empty: return "cannot parse integer from empty string";
    case IntegerError::invalid_digit: return "invalid digit found in string";
    case IntegerError::too_large: return "number too large to fit in target type";
    case IntegerError::too_small: return "number too small to fit in target type";
  }
  return "";
}

template <typename T>
base::Expected<T, IntegerError> parse_decimal(std::string_view text) {
  static_assert(std::is_integral_v<T>);
  if (text.empty()) return base::unexpected(IntegerError::empty);
  bool negative = false;
  std::string_view digits = text;
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1) {
    return base::unexpected(IntegerError::invalid_digit);
  }
  if (text[0] == '+') {
    digits = text.substr(1);
  } else if (text[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    digits = text.substr(1);
  }
  // Digits are checked one by one and the first problem met wins, so an overflow before a
  // stray character reports the overflow.
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::unexpected(IntegerError::invalid_digit);
    T digit = static_cast<T>(c - '0');
    if (__builtin_mul_overflow(value, T{10}, &value)) {
      return base::unexpected(negative ? IntegerError::too_small : IntegerError::too_large);
    }
    bool overflow = negative ? __builtin_sub_overflow(value, digit, &value)
                             : __builtin_add_overflow(value, digit, &value);
    if (overflow)
      return base::unexpected(negative ? IntegerError::too_small : IntegerError::too_large);
  }
  return value;
}

}  // namespace orvane::cortex::config
