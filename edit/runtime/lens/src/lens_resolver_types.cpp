/*
 * Holds the out-of-line special members of the resolver's public types, all defaulted, and the
 * emptiness test of an extent.
 */
#include "orvane/lens/lens_calibration_resolver.h"

namespace orvane {

// One zero side is enough, so 0 by 1080 is empty.
bool Extent2D::Empty() const { return width == 0 || height == 0; }

LensInputMeta::LensInputMeta() = default;
LensInputMeta::LensInputMeta(const LensInputMeta& other) = default;
LensInputMeta::LensInputMeta(LensInputMeta&& other) noexcept = default;
LensInputMeta& LensInputMeta::operator=(const LensInputMeta& other) = default;
LensInputMeta& LensInputMeta::operator=(LensInputMeta&& other) noexcept = default;
LensInputMeta::~LensInputMeta() = default;

LensCorrectionSettings::LensCorrectionSettings() = default;
LensCorrectionSettings::~LensCorrectionSettings() = default;

LensProfileResolution::LensProfileResolution() = default;
// Declaring a move constructor stops the compiler from generating a copy implicitly.
LensProfileResolution::LensProfileResolution(LensProfileResolution&& other) noexcept = default;
LensProfileResolution::~LensProfileResolution() = default;

}  // namespace orvane
