// Decoding a prompt on the image features of a session.

#include "service/segmentation/engine_clock.h"
#include "service/segmentation/segmentation_engine.h"

#include <utility>

namespace orvane::cortex::service::segmentation {

SegResult<DecodeResult> SegmentationEngine::decode_under(ModelsRead models,
                                                         std::string_view session_id,
                                                         SegmentationPrompt prompt) {
  auto set = loaded(models);
  if (!set) return std::move(set).error();
  auto entry = get_session(session_id);
  if (!entry) return std::move(entry).error();

  const auto started = EngineClock::now();
  const bool multimask = wants_multimask(prompt);
  auto inputs = build_decoder_inputs(std::move(prompt));
  if (!inputs) return segmentation_error(SegmentationErrorKind::Internal, inputs.error());
  std::optional<base::Result<DecoderOutputs>> outputs;
  {
    auto decoder = (*set)->decoder.lock();
    if (!decoder) return std::move(decoder).error();
    outputs.emplace((**decoder)->decode((*entry)->features, *inputs));
  }
  if (!*outputs) return segmentation_error(SegmentationErrorKind::Internal, outputs->error());
  auto selection = select_masks(**outputs, multimask);
  if (!selection) return segmentation_error(SegmentationErrorKind::Internal, selection.error());
  return DecodeResult{std::move(selection->masks), selection->selected_index,
                      whole_ms_since(started)};
}

}  // namespace orvane::cortex::service::segmentation
