// Batch analysis in one Messages call: every image after its index label, the results filed
// by index, and one repair request naming only the failed indexes.

#include "service/providers/anthropic_messages/message_call.h"
#include "service/providers/anthropic_messages/provider.h"
#include "service/providers/anthropic_messages/reply.h"
#include "service/providers/task/call_secret.h"
#include "service/providers/task/upload_image.h"

#include <memory>

namespace orvane::cortex::service::providers::anthropic_messages {

namespace {

// Everything a batch call holds across its one or two requests.
struct BatchCall {
  // Chosen once and used for the first request and the repair alike.
  Prepared prepared;
  // In the order of params.images, so a position here is the index that results and failures refer
  // to.
  std::vector<task::UploadImage> uploads;
  Json schema;
  image_analysis::BuiltPrompt prompt;
  // One per image, kept across both rounds so that the repair adds to what the first reply filed.
  task::BatchSlots slots;
  ProviderUsage usage;  // each reply once, however many items it answered
  std::string content;  // of the last reply, as logged
  // Limits the call to one repair and is also logged as the attempt flag.
  bool repairing = false;
};

// Does the work that can fail before anything is sent: model and credential, then images, schema
// and prompt. The first failure is returned, and one unusable image refuses the whole batch.
ProviderResult<std::unique_ptr<BatchCall>> prepare_batch(const ProviderConfig& profile,
                                                         task::DiscoveredModels& discovered,
                                                         const BatchAnalyzeParams& params) {
  if (params.images.empty())
    return ProviderError::invalid_response("batch_analyze_images requires at least one image");
  auto prepared = prepare(profile, discovered, params.model_id, params.credential);
  if (!prepared.ok()) return prepared.error();
  auto call = std::make_unique<BatchCall>();
  call->prepared = std::move(prepared.value());
  for (const auto& input : params.images) {
    auto upload = task::prepare_upload_image(input.image);
    if (!upload.ok()) return upload.error();
    call->uploads.push_back(std::move(upload.value()));
  }
  auto schema = task::batch_schema(params);
  if (!schema.ok()) return schema.error();
  call->schema = std::move(schema.value());
  auto prompt = task::batch_analysis_prompt(params);
  if (!prompt.ok()) return prompt.error();
  call->prompt = std::move(prompt.value());
  // Sized before the first reply is filed, one slot for each index from 0 to the image count less
  // one.
  call->slots.resize(params.images.size());
  return call;
}

std::string attempt_field(const BatchCall& call) { return call.repairing ? "true" : "false"; }

}  // namespace

// Runs at most two rounds of build, exchange and file. A failed exchange ends the call at once;
// the repair round is for replies whose answer was rejected. The parameters are taken by value, so
// they live in the coroutine's frame while it is suspended.
asio::awaitable<ProviderResult<BatchImageAnalysis>> AnthropicMessagesProvider::batch_analyze_images(
    BatchAnalyzeParams params) {
  const ProviderConfig& config = profile();
  auto prepared = prepare_batch(config, discovered_models_, params);
  if (!prepared.ok()) co_return prepared.error();
  // Refers into the object that prepared owns, so prepared must stay in place until the call ends.
  BatchCall& call = *prepared.value();
  const task::CallSecret secret(params.credential);
  const std::string& model = call.prepared.model.slug;
  const task::AnalysisParts parts{params.include_understanding, params.include_rating};
  const std::uint64_t count = params.images.size();
  // The indexes still awaiting an answer; with three images the first round expects 0, 1 and 2.
  std::vector<std::uint64_t> pending(count);
  for (std::uint64_t i = 0; i < count; ++i) pending[i] = i;
  // Empty in the first round, which makes the first body a plain request; in the second it holds
  // the rejections to name.
  std::vector<BatchItemFailure> failures;
  while (true) {
    const Json body = anthropic_batch_request_body(config, model, call.uploads, call.schema,
                                                   call.prompt, failures);
    auto send = exchange(config, *client_, call.prepared, body);
    auto reply = co_await std::move(send);
    if (!reply.ok()) co_return reply.error();
    const ReadReply& read = reply.value();
    call.content = secret.reply_excerpt(read.json, provider_content);
    // Added before the answer is judged, so the tokens of a rejected first reply still count in
    // the total.
    call.usage = task::add_usage(call.usage, read.stamp.usage);
    auto left = task::file_batch_answer(
        sort_batch_reply(read.json, read.stamp, count, pending, parts), call.slots);
    // No value means nothing is left to repair. A list, even an empty one, means the answer was
    // not accepted.
    if (!left) break;
    secret.warn(kLogTarget, "BatchAnalyzeImage provider response parse failed",
                {{"provider", config.provider_id},
                 {"model", model},
                 {"provider_content", call.content},
                 {"failed_indices", task::failed_indices_field(*left)},
                 {"schema_repair_attempt", attempt_field(call)}});
    // An empty list names no index that a repair could ask for, so the call ends here. This test
    // also guards the front() below.
    if (left->empty()) co_return ProviderError::schema_validation();
    // After the repair there is no further round, and the first remaining failure stands for the
    // whole batch, even if other images were answered.
    if (call.repairing) co_return left->front().error;
    // Set after the warning above, so the log shows "false" for the first reply and "true" for the
    // repair's.
    call.repairing = true;
    pending.clear();
    // If only index 1 of three failed, pending becomes {1} and the next reply is sorted against
    // that alone. The indexes must be copied before the list is moved into failures.
    for (const auto& failure : *left) pending.push_back(failure.index);
    failures = std::move(*left);
  }
  // The slots are given up here; content and the repair flag stay in call for the log entry below.
  auto assembled = task::assemble_batch(std::move(call.slots), model, call.usage);
  if (!assembled.ok()) co_return assembled.error();
  secret.warn(kLogTarget, "BatchAnalyzeImage completed",
              {{"provider", config.provider_id},
               {"model", model},
               {"provider_request_id", assembled.value().provider_request_id},
               {"items", std::to_string(assembled.value().results.size())},
               {"provider_content", call.content},
               {"schema_repair_attempt", attempt_field(call)}});
  co_return std::move(assembled);
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
