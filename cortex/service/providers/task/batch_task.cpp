/*
 * Runs a batch as one request, followed by at most one repair request for the items that failed.
 * gate_and_upload fills a BatchState, then each round of the loop encodes a body, exchanges it,
 * reads the reply and files the entries into the slots, which persist between rounds. With three
 * images and a first reply answering 0 and 2, the repair asks for 1 alone, and a valid answer to
 * it completes the table. Errors from the gates, uploads, exchange or reading end the call at once
 * with no partial result.
 */
#include "service/providers/task/batch_task.h"

#include "service/providers/http_util/reply_jobs.h"
#include "service/providers/task/call_secret.h"
#include "service/providers/task/task_call.h"
#include "service/providers/task/task_events.h"

#include <memory>

namespace orvane::cortex::service::providers::task {

namespace {

using http_util::Json;

// Everything a batch call holds across its one or two requests; on the heap, as a large
// coroutine frame trips a false g++ 12 warning about asio's frame allocator.
struct BatchState {
  GatedCall gated;
  std::vector<UploadImage> images;
  Json schema;
  image_analysis::BuiltPrompt prompt;
  // One per image, sized in prepare and kept across the repair so that earlier results are not
  // lost.
  BatchSlots slots;
  image_analysis::ProviderUsage usage;  // each reply once, however many items it answered
  std::string content;                  // of the last reply, as logged
  bool repairing = false;
  std::optional<BatchRepair> repair;
};

// The call's gates passed and its images ready, the rest of the preparation.
image_analysis::ProviderResult<std::unique_ptr<BatchState>> prepare(
    const image_analysis::BatchAnalyzeParams& params, std::unique_ptr<BatchState> state) {
  auto schema = batch_schema(params);
  if (!schema.ok()) return schema.error();
  state->schema = std::move(schema.value());
  auto prompt = batch_analysis_prompt(params);
  if (!prompt.ok()) return prompt.error();
  state->prompt = std::move(prompt.value());
  // All slots start empty, which is how file_batch_answer recognises images still without a
  // result.
  state->slots.resize(params.images.size());
  return state;
}

// The gates, then every image as the provider takes it, in order; the first failure.
asio::awaitable<image_analysis::ProviderResult<std::unique_ptr<BatchState>>> gate_and_upload(
    const Dialect& dialect, const image_analysis::BatchAnalyzeParams& params) {
  if (params.images.empty())
    co_return image_analysis::ProviderError::invalid_response(
        "batch_analyze_images requires at least one image");
  // The gates come before the upload loop, so a refused call does no image work.
  auto gated = gate_call(dialect, params.model_id, params.credential);
  if (!gated.ok()) co_return gated.error();
  auto state = std::make_unique<BatchState>();
  state->gated = std::move(gated.value());
  for (const auto& input : params.images) {
    auto uploading =
        upload_image(input.image, dialect.profile().limits.max_image_bytes, params.blocking_pool);
    auto image = co_await std::move(uploading);
    if (!image.ok()) co_return image.error();
    // Uploads are awaited one at a time, so images[i] here matches params.images[i] and the index
    // named in the prompt.
    state->images.push_back(std::move(image.value()));
  }
  co_return prepare(params, std::move(state));
}

// One batch reply read: its excerpt as logged, then the model's stop at its output limit or the
// answer sorted by index.
struct BatchReading {
  std::string content;
  std::optional<image_analysis::ProviderError> ceiling;
  BatchParse parse;
};

// On the call's pool for a large reply, over a reply, a credential and indexes the job owns.
asio::awaitable<image_analysis::ProviderResult<std::unique_ptr<BatchReading>>> read_batch_reply(
    const Dialect& dialect, const image_analysis::BatchAnalyzeParams& params,
    std::shared_ptr<const TaskReply> reply, std::vector<std::uint64_t> pending) {
  // Chosen before reply is moved into the job, as body_bytes could not be read through it
  // afterwards.
  runtime::BlockingPool* pool = http_util::pool_for(params.blocking_pool, reply->body_bytes);
  // The job owns its reply, pending list and credential copy, but holds dialect by reference, so
  // the dialect must outlive the job.
  auto job = [&dialect, reply = std::move(reply), pending = std::move(pending),
              credential =
                  params.credential ? std::optional<std::string>(*params.credential) : std::nullopt,
              count = std::uint64_t{params.images.size()},
              parts = AnalysisParts{params.include_understanding, params.include_rating}] {
    const CallSecret secret(credential, reply->secrets);
    auto read = std::make_unique<BatchReading>();
    read->content = logged_content(dialect, *reply, secret);
    // At the output limit the answer is not parsed and parse stays empty; batch_task returns the
    // ceiling error before it would use it.
    read->ceiling = dialect.output_ceiling(reply->json);
    if (!read->ceiling) {
      read->parse = dialect.read_batch(secret.json(reply->json), reply->stamp, count, pending,
                                       parts, reply->content);
    }
    return image_analysis::ProviderResult<std::unique_ptr<BatchReading>>(std::move(read));
  };
  auto reading = http_util::read_reply_on(pool, std::move(job));
  co_return co_await std::move(reading);
}

BatchEvent event_of(const Dialect& dialect, const BatchState& state) {
  const EventSpellings& spelt = dialect.traits().events;
  return {dialect.traits().log_target, dialect.profile().provider_id, state.gated.model.slug,
          state.content, state.repairing ? spelt.batch_repair_attempt : spelt.batch_first_attempt};
}

}  // namespace

asio::awaitable<image_analysis::ProviderResult<image_analysis::BatchImageAnalysis>> batch_task(
    const Dialect& dialect, image_analysis::BatchAnalyzeParams params) {
  auto preparing = gate_and_upload(dialect, params);
  auto prepared = co_await std::move(preparing);
  if (!prepared.ok()) co_return prepared.error();
  BatchState& state = *prepared.value();
  const EventSpellings& spelt = dialect.traits().events;
  const std::uint64_t count = params.images.size();
  // The first round expects every index; a repair round expects just those that failed.
  std::vector<std::uint64_t> pending(count);
  for (std::uint64_t i = 0; i < count; ++i) pending[i] = i;
  std::vector<std::string> secrets;  // of the last reply
  while (true) {
    const Json body = dialect.encode_batch(
        {state.gated.model, state.images, state.schema, state.prompt}, state.repair);
    // A null body means the dialect gave no batch encoding, so nothing is sent.
    if (body.is_null())
      co_return image_analysis::ProviderError::upstream(std::string(kNoBatchEncoding));
    auto exchanging = exchange(dialect, state.gated, body, params.blocking_pool);
    auto reply = co_await std::move(exchanging);
    if (!reply.ok()) co_return reply.error();
    const auto read = std::make_shared<const TaskReply>(std::move(reply.value()));
    // Copied out because read ends with the loop round, while the completed event after the loop
    // still needs these.
    secrets = read->secrets;
    auto reading = read_batch_reply(dialect, params, read, pending);
    auto got = co_await std::move(reading);
    if (!got.ok()) co_return got.error();
    BatchReading& batch = *got.value();
    state.content = std::move(batch.content);
    if (batch.ceiling) co_return *batch.ceiling;
    state.usage = add_usage(state.usage, read->stamp.usage);
    auto left = file_batch_answer(std::move(batch.parse), state.slots);
    if (!left) break;
    // Logged before the checks below, so a call that ends there still reports its failed indexes.
    if (spelt.batch_events) {
      log_batch_parse_failed(CallSecret(params.credential, secrets), event_of(dialect, state),
                             *left);
    }
    // file_batch_answer gives an empty list when only indexes outside the batch failed, which
    // leaves no item to name in a repair.
    if (left->empty()) co_return image_analysis::ProviderError::schema_validation();
    // This bounds the loop to two rounds; the first failure left gives the error for the whole
    // call.
    if (state.repairing || !dialect.traits().repairs.batch)
      co_return CallSecret(std::nullopt, secrets).error(left->front().error);
    // Set before the retry event, since event_of picks the attempt's spelling from it; the
    // parse-failed event above still used the first attempt's.
    state.repairing = true;
    pending.clear();
    // The indexes must be copied before the list is moved into the repair below.
    for (const auto& failure : *left) pending.push_back(failure.index);
    if (spelt.batch_retry) log_batch_retry(event_of(dialect, state), *spelt.batch_retry, *left);
    state.repair = BatchRepair{read->content, std::move(*left)};
  }
  auto assembled = assemble_batch(std::move(state.slots), state.gated.model.slug, state.usage);
  if (assembled.ok() && spelt.batch_events)
    log_batch_completed(CallSecret(params.credential, secrets), event_of(dialect, state),
                        assembled.value());
  co_return std::move(assembled);
}

}  // namespace orvane::cortex::service::providers::task
