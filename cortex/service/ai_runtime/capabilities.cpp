/*
 * Fills in the capability messages reported for the local model and for provider models. For a
 * provider's model one describe entry serves as the template, and the score entry is a copy of it
 * with the task id and outputs replaced, so both keep the same inputs, credential need and payload
 * limit. Nothing here keeps state between calls.
 */
#include "service/ai_runtime/capabilities.h"

#include "service/provider_config/driver_table.h"

namespace orvane::cortex::service::ai_runtime {

namespace {

void set_image_inputs(AiCapability& capability) {
  capability.add_input_kinds(orvane::ai::AI_INPUT_THUMBNAIL);
  capability.add_input_kinds(orvane::ai::AI_INPUT_PREVIEW);
  capability.add_input_kinds(orvane::ai::AI_INPUT_IMAGE);
}

}  // namespace

bool lists_model_entries(std::string_view driver) {
  const auto row = provider_config::find_driver(driver);
  return row && row->capability_entries == provider_config::CapabilityEntries::describe_and_score;
}

AiCapability local_semantic_capability(std::string model_id, std::uint64_t max_message_bytes) {
  AiCapability capability;
  capability.set_task_id("semantic.embed_*");
  capability.set_provider_id("local");
  capability.set_model_id(std::move(model_id));
  capability.add_input_kinds(orvane::ai::AI_INPUT_IMAGE);
  capability.add_input_kinds(orvane::ai::AI_INPUT_THUMBNAIL);
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_EMBEDDING);
  capability.set_supports_batch(true);
  capability.set_supports_cancel(true);
  capability.set_requires_credential(false);
  // The wire field is signed; a limit past its range reads as the two's complement, as sent.
  capability.set_max_payload_bytes(static_cast<std::int64_t>(max_message_bytes));
  return capability;
}

AiCapability describe_capability(const ProviderModelCapability& model) {
  AiCapability describe;
  describe.set_task_id("image_understanding.describe");
  // The model's ids are views, so they are copied into strings the message takes; the entry can
  // then outlive the profile they point into.
  describe.set_provider_id(std::string(model.provider_id));
  describe.set_model_id(std::string(model.slug));
  set_image_inputs(describe);
  describe.add_output_kinds(orvane::ai::AI_OUTPUT_CAPTION);
  describe.add_output_kinds(orvane::ai::AI_OUTPUT_TAGS);
  describe.set_supports_batch(false);
  describe.set_supports_cancel(true);
  describe.set_requires_credential(model.requires_credential);
  describe.set_max_payload_bytes(model.max_payload_bytes);
  return describe;
}

void append_model_capabilities(const ProviderModelCapability& model, CapabilityList& out) {
  AiCapability describe = describe_capability(model);
  // Copied before `describe` is moved into the list below; after that move there would be nothing
  // dependable to copy.
  AiCapability score = describe;
  score.set_task_id("image_rating.score");
  // Output kinds accumulate, so without this the score entry would offer caption, tags and score
  // together.
  score.clear_output_kinds();
  score.add_output_kinds(orvane::ai::AI_OUTPUT_SCORE);

  out.push_back(std::move(describe));
  out.push_back(std::move(score));
}

void clone_capabilities(std::span<const AiCapability> extra, CapabilityList& out) {
  // `extra` must not view into `out`: growing the vector would invalidate the range being read.
  out.insert(out.end(), extra.begin(), extra.end());
}

}  // namespace orvane::cortex::service::ai_runtime
