// Decoding a prompt on the image features of a session. Everything up to the decoder run is
// short and runs on the request task; the wait for the decoder, which every session shares,
// holds no thread, and only the run itself goes to the blocking pool.

#include "service/segmentation/engine_calls.h"
#include "service/segmentation/engine_clock.h"

#include <utility>

namespace orvane::cortex::service::segmentation {

asio::awaitable<SegResult<DecodeResult>> decode_prompt(EngineHandle engine,
                                                       runtime::BlockingPool& pool,
                                                       std::string session_id,
                                                       SegmentationPrompt prompt) {
  if (auto problem = validate_prompt(prompt)) co_return invalid_input(std::move(*problem));
  auto wait = engine->read_models();
  auto models = co_await std::move(wait);
  if (!models) co_return std::move(models).error();
  auto set = SegmentationEngine::loaded(*models);
  if (!set) co_return std::move(set).error();
  auto entry = engine->get_session(session_id);
  if (!entry) co_return std::move(entry).error();

  const auto started = EngineClock::now();
  const bool multimask = wants_multimask(prompt);
  auto inputs = build_decoder_inputs(std::move(prompt));
  if (!inputs) co_return segmentation_error(SegmentationErrorKind::Internal, inputs.error());
  auto decoder_wait = (*set)->decoder.write();
  auto decoder = co_await std::move(decoder_wait);
  if (!decoder) co_return std::move(decoder).error();

  // The model set and the decoder go with the job and are let go when it ends.
  auto job = [models = std::move(*models), decoder = std::move(*decoder), entry = std::move(*entry),
              inputs = std::move(*inputs), multimask,
              started]() mutable -> SegResult<DecodeResult> {
    std::optional<base::Result<DecoderOutputs>> outputs;
    {
      auto held = std::move(decoder);  // let go as soon as the run ends
      const auto poison_on_throw = held.poison_on_throw();
      outputs.emplace((*held)->decode(entry->features, inputs));
    }
    if (!*outputs) return segmentation_error(SegmentationErrorKind::Internal, outputs->error());
    auto selection = select_masks(**outputs, multimask);
    if (!selection) return segmentation_error(SegmentationErrorKind::Internal, selection.error());
    return DecodeResult{std::move(selection->masks), selection->selected_index,
                        whole_ms_since(started)};
  };
  auto running = on_pool(pool, std::move(job));
  co_return co_await std::move(running);
}

}  // namespace orvane::cortex::service::segmentation
