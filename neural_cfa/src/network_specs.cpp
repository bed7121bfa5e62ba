#include "orvane/neural_cfa/network_specs.h"

#include "orvane/neural_cfa/activation_slots.h"

namespace orvane {
namespace {

// What sets a network's output size and workspace: its trunk as the slot planner takes it,
// the border its valid convolutions eat, and the wider border of a product-export input.
struct NetworkShape {
  int packed_channels;
  int trunk_channels;
  int residual_channels;
  int depth;
  int min_input;
  int natural_border;  // both sides together
  int export_border;   // both sides together
  bool export_needs_even;
};
constexpr NetworkShape kBayer{4, 24, 12, 8, 36, 34, 62, true};
constexpr NetworkShape kXTrans{12, 32, 12, 4, 20, 18, 24, false};
constexpr int kPack = 2;
constexpr int kMinExportOutput = 128;

bool IsExport(const NetworkShape& s, int height, int width) {
  const bool big = height - s.export_border >= kMinExportOutput && width - s.export_border >= kMinExportOutput;
  return big && (!s.export_needs_even || (height % 2 == 0 && width % 2 == 0));
}

// The output extent along one axis; an unknown (negative) other extent is taken as this one.
int OutputExtent(const NetworkShape& s, int extent, int other) {
  const int o = other < 0 ? extent : other;
  return extent - (IsExport(s, extent, o) ? s.export_border : s.natural_border);
}

size_t Estimate(const NetworkShape& s, int height, int width, int batch) {
  if (batch <= 0 || height < s.min_input || width < s.min_input || height % 2 != 0 || width % 2 != 0) return 0;
  return neuralcfa_slots::ComputePeakLiveSlots(height, width, batch, s.packed_channels, s.trunk_channels,
                                               s.residual_channels, s.depth, kPack, true)
      .reserve_bytes;
}

}  // namespace

bool NeuralCfaBayerSpec::IsProductExportInput(int height, int width) { return IsExport(kBayer, height, width); }
int NeuralCfaBayerSpec::NaturalOutputHeight(int height) { return height - kBayer.natural_border; }
int NeuralCfaBayerSpec::NaturalOutputWidth(int width) { return width - kBayer.natural_border; }
int NeuralCfaBayerSpec::OutputHeight(int height, int width) { return OutputExtent(kBayer, height, width); }
int NeuralCfaBayerSpec::OutputWidth(int width, int height) { return OutputExtent(kBayer, width, height); }
size_t NeuralCfaBayerSpec::EstimateWorkspaceBytes(int height, int width, int batch) {
  return Estimate(kBayer, height, width, batch);
}

bool NeuralCfaXTransSpec::IsProductExportInput(int height, int width) { return IsExport(kXTrans, height, width); }
int NeuralCfaXTransSpec::NaturalOutputHeight(int height) { return height - kXTrans.natural_border; }
int NeuralCfaXTransSpec::NaturalOutputWidth(int width) { return width - kXTrans.natural_border; }
int NeuralCfaXTransSpec::OutputHeight(int height, int width) { return OutputExtent(kXTrans, height, width); }
int NeuralCfaXTransSpec::OutputWidth(int width, int height) { return OutputExtent(kXTrans, width, height); }
size_t NeuralCfaXTransSpec::EstimateWorkspaceBytes(int height, int width, int batch) {
  return Estimate(kXTrans, height, width, batch);
}

}  // namespace orvane
