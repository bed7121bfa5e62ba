/*
 * Maps profile range values to constant names. The profiler's JSON writer uses them as object
 * keys, so changing a string here renames a key in that output.
 */
#include "orvane/neural_cfa/profile_range.h"

namespace orvane {

const char* NeuralCfaProfileRangeName(NeuralCfaProfileRange range) {
  switch (range) {
    case NeuralCfaProfileRange::phase_crop_linear: return "phase_crop_linear";
    case NeuralCfaProfileRange::reflect_pad_pack: return "reflect_pad_pack";
    case NeuralCfaProfileRange::pack_conv: return "pack_conv";
    case NeuralCfaProfileRange::trunk: return "trunk";
    case NeuralCfaProfileRange::residual_unpack_crop_concat: return "residual_unpack_crop_concat";
    case NeuralCfaProfileRange::post_output: return "post_output";
    case NeuralCfaProfileRange::nchw_hwc_unpack: return "nchw_hwc_unpack";
    case NeuralCfaProfileRange::owned_roi_copy: return "owned_roi_copy";
    case NeuralCfaProfileRange::stream_wait: return "stream_wait";
  }
  // Reached by a value with no case above, such as an unlisted integer cast to the enum.
  return "unknown";
}

}  // namespace orvane
