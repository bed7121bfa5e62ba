/*
 * Translates between the protobuf messages and the engine's own structs: two functions read
 * requests, and the fill functions write results into a response. The fill functions set only
 * result fields, because the caller has already put the header in place. Where an argument is a
 * non-const reference, a string may be moved out of it, so a caller must not count on that field
 * afterwards.
 */
#include "server/segmentation/segmentation_messages.h"

#include <string>
#include <utility>

namespace orvane::cortex::server::segmentation {
namespace {

namespace ai = orvane::ai;
namespace seg = service::segmentation;

ai::SegmentationBox box_of(const seg::NormalisedBox& box) {
  ai::SegmentationBox out;
  out.set_x0(box.x0);
  out.set_y0(box.y0);
  out.set_x1(box.x1);
  out.set_y1(box.y1);
  return out;
}

}  // namespace

seg::SegResult<seg::SegmentationPrompt> prompt_of(
    const ai::DecodeSegmentationPromptRequest& request) {
  auto points = seg::convert_prompt_points(request.points());
  // Only the message of the conversion error is kept; invalid_input wraps it again as a refusal of
  // the whole prompt.
  if (!points) return seg::invalid_input(std::move(points).error().message);
  seg::SegmentationPrompt prompt;
  prompt.points = std::move(*points);
  prompt.mask_input.assign(request.mask_input().begin(), request.mask_input().end());
  // Presence is asked for explicitly, since a box sent with four zeros would otherwise look the
  // same as no box.
  if (request.has_box()) {
    const auto& box = request.box();
    prompt.box = seg::PromptBox{box.x0(), box.y0(), box.x1(), box.y1()};
  }
  return prompt;
}

seg::StartRequest start_request_of(ai::StartSegmentationSessionRequest& request) {
  seg::StartRequest start;
  start.image_key = request.image_key();
  start.width = request.width();
  start.height = request.height();
  // A request with width 640, height 0 and no bytes still gets pixels, though empty ones, so it is
  // not taken for a start by image key alone. Only the bytes are moved: the request's header must
  // stay whole, as the handler reads it later for the reply.
  if (start.width != 0 || start.height != 0 || !request.rgb8_pixels().empty()) {
    start.pixels = std::move(*request.mutable_rgb8_pixels());
  }
  return start;
}

void fill_status(ai::GetSegmentationStatusResponse& response,
                 const seg::SegmentationStatus& status) {
  response.set_loaded(status.loaded);
  response.set_model_set_id(status.model_set_id);
  response.set_model_directory(status.directory);
  response.set_device(status.device);
  response.set_backend(status.backend);
  for (const auto& model : status.models) {
    auto* entry = response.add_models();
    entry->set_role(std::string(seg::residency_role_text(model.role)));
    entry->set_device(model.device);
    entry->set_load_ms(model.load_ms);
  }
  response.set_session_count(status.session_count);
  response.set_cached_image_count(status.cached_image_count);
}

void fill_start(ai::StartSegmentationSessionResponse& response, seg::StartResult& started) {
  // The id can be moved out because start_for_client has already copied it into the callback that
  // ends an undelivered session.
  response.set_session_id(std::move(started.session_id));
  response.set_encoder_ms(started.encoder_ms);
  response.set_from_cache(started.from_cache);
  response.set_image_width(started.width);
  response.set_image_height(started.height);
}

void fill_decode(ai::DecodeSegmentationPromptResponse& response, const seg::DecodeResult& decoded) {
  // Masks are added in the order of decoded.masks, so a position in that list means the same mask
  // in the response.
  for (const auto& level : decoded.masks) {
    auto* mask = response.add_masks();
    mask->mutable_logits()->Assign(level.logits.begin(), level.logits.end());
    mask->set_score(level.score);
    mask->set_token(level.token);
    mask->set_area(level.area);
  }
  response.set_selected_index(decoded.selected_index);
  response.set_decoder_ms(decoded.decoder_ms);
}

void fill_task(ai::RunSegmentationTaskResponse& response, seg::TaskOutcome& outcome) {
  response.set_message(std::move(outcome.message));
  response.set_presence(outcome.presence);
  response.set_presence_threshold(outcome.presence_threshold);
  std::uint32_t index = 0;
  for (const auto& person : outcome.people) {
    auto* entry = response.add_people();
    // The index is the position in outcome.people counted from 0, so three people get 0, 1 and 2.
    entry->set_index(index++);
    *entry->mutable_box() = box_of(person.box);
    entry->set_score(person.score);
    entry->set_subject_fraction(person.subject_fraction);
    entry->set_in_subject(person.in_subject);
  }
  response.set_subject_score(outcome.subject_score);
  response.set_mask_area(outcome.mask_area);
  response.set_model_ms(outcome.model_ms);
  // Without an alpha grid, found stays false and the mask fields keep their defaults, but the
  // message, scores, people and timing above are still reported. A field that every outcome should
  // carry has to be set before this return.
  if (!outcome.alpha) return;
  response.set_found(true);
  response.set_mask_kind(ai::SEGMENTATION_TASK_MASK_KIND_ALPHA);
  response.set_mask_width(outcome.mask_width);
  response.set_mask_height(outcome.mask_height);
  response.mutable_alpha_values()->Assign(outcome.alpha->begin(), outcome.alpha->end());
  *response.mutable_mask_box() = box_of(outcome.mask_box);
}

}  // namespace orvane::cortex::server::segmentation
