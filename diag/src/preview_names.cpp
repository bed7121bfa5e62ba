// Texts under which the timing log spells the enumerations. Unlisted values fall to the
// table's default text; they never fail.

#include <cstddef>
#include <cstdint>

#include "orvane/diag/preview_types.h"

namespace orvane::diag {
namespace {

// N is deduced from the table, so the bound follows its length. The range test stands first
// because names[value] may only be read once value is known to lie inside the array. A null entry
// marks a gap and takes the fallback too.
template <std::size_t N>
const char* Lookup(const char* const (&names)[N], uint8_t value, const char* fallback) {
  if (value >= N || names[value] == nullptr) {
    return fallback;
  }
  return names[value];
}

}  // namespace

// The enumerator's value is the index, so the order of this table must match the enumeration. The
// nullptr holds index 11: without it "PrimaryColorGrade" would slide from 12 to 11 and the names
// after it would shift as well. Value 11, and 17 and up, give "Unknown".
const char* PreviewPassKindName(PreviewPassKind kind) {
  static constexpr const char* kNames[] = {"UploadRaw",         "UploadRgb",    "Linearize",
                                           "CfaClamp",          "Demosaic",     "HighlightRecover",
                                           "InverseCamMulPack", "Lens",         "GeometryResample",
                                           "CameraToAp1",       "MaskEvaluate", nullptr,
                                           "PrimaryColorGrade", "Drt",          "MaskUnion",
                                           "DiffusionFilter",   "DisplayToAp1"};
  return Lookup(kNames, static_cast<uint8_t>(kind), "Unknown");
}

// Indexed like the pass names, but with numbering of its own: "Lens" is 6 here and 7 there. The
// fallback differs in case too, "unknown" against "Unknown".
const char* PreviewSubStageKindName(PreviewSubStageKind kind) {
  static constexpr const char* kNames[] = {"Upload",
                                           "Linearize",
                                           "CfaClamp",
                                           "Demosaic",
                                           "HighlightRecover",
                                           "InverseCamMulPack",
                                           "Lens",
                                           "pointwise",
                                           "neighborhood",
                                           "llf_extract",
                                           "llf_pyramid",
                                           "llf_remap",
                                           "llf_select",
                                           "llf_collapse",
                                           "llf_apply",
                                           "llf_sample_canonical",
                                           "mix",
                                           "dng_warp"};
  return Lookup(kNames, static_cast<uint8_t>(kind), "unknown");
}

// An unlisted role borrows the name of index 0, so in the log it cannot be told from a real one.
// The next two functions do the same with "FULL" and "Bayer".
const char* PreviewFrameRoleName(PreviewFrameRole role) {
  static constexpr const char* kNames[] = {"InteractivePrimary", "QualityBase", "DetailPatch"};
  return Lookup(kNames, static_cast<uint8_t>(role), "InteractivePrimary");
}

const char* PreviewDecodeResName(PreviewDecodeRes res) {
  static constexpr const char* kNames[] = {"FULL", "HALF", "QUARTER", "EIGHTH"};
  return Lookup(kNames, static_cast<uint8_t>(res), "FULL");
}

const char* PreviewCfaKindName(PreviewCfaKind kind) {
  static constexpr const char* kNames[] = {"Bayer", "XTrans", "DirectRgb"};
  return Lookup(kNames, static_cast<uint8_t>(kind), "Bayer");
}

// No table here: 1 alone gives "neural_engine", while 0 and 2 to 255 read as "legacy".
const char* PreviewDemosaicMethodName(PreviewDemosaicMethod method) {
  return static_cast<uint8_t>(method) == 1 ? "neural_engine" : "legacy";
}

}  // namespace orvane::diag
