#pragma once

// Floats as the prompt messages quote them: the shortest digits that read back to the same
// value, always written out as a plain decimal (never with an exponent).

#include <string>

namespace orvane::cortex::service::segmentation {

// 1, 0.25, -0, NaN, inf, -inf.
std::string decimal_text(float value);

// The same with at least one fractional digit: 1.0, 0.25, -0.0, NaN, inf.
std::string decimal_text_with_fraction(float value);

}  // namespace orvane::cortex::service::segmentation
