/*
 * Writes a float as plain decimal text by taking its digits and exponent from the scientific form
 * and placing the point by hand. Both public functions share this path and differ only for whole
 * numbers, which gain ".0" in one of them.
 */
#include "service/segmentation/decimal_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace orvane::cortex::service::segmentation {
namespace {

std::string plain_decimal(float value, bool force_fraction) {
  // NaN and infinities leave here because their text has no 'e' to split at below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Scientific form gives the shortest round-trip digits and where the point belongs;
  // they are then laid out without the exponent.
  char buffer[32];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

  // The value is 0.<digits> x 10^point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // 0.25 is "2.5e-01": digits "25", point 0, giving "0.25". 1500 is "1.5e+03": point 4 exceeds the
  // 2 digits, so two zeros follow. 12.5 is "1.25e+01": point 2 falls inside "125".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
    if (force_fraction) out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string decimal_text(float value) { return plain_decimal(value, false); }

std::string decimal_text_with_fraction(float value) { return plain_decimal(value, true); }

}  // namespace orvane::cortex::service::segmentation
