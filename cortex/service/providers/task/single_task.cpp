#include "service/providers/task/single_task.h"

#include "service/providers/http_util/reply_jobs.h"
#include "service/providers/task/call_secret.h"
#include "service/providers/task/model_output.h"
#include "service/providers/task/task_call.h"
#include "service/providers/task/task_events.h"
#include "service/providers/task/task_prompts.h"

#include <functional>
#include <memory>

namespace orvane::cortex::service::providers::task {

namespace {

using http_util::Json;
using image_analysis::BuiltPrompt;
using image_analysis::SchemaOptions;

enum class Kind { describe, score, analyze };

// The task a call runs, all of it constants and values. Every task's result travels as an
// analysis record holding only the parts the task asked for.
struct SingleTask {
  Kind kind;
  std::string_view name;  // "DescribeImage", "ScoreImage" or "AnalyzeImage"
  std::string_view contract_name;
  SchemaOptions contract;
  AnalysisParts parts;
};

// What one call of a single-image task brings.
struct SingleCall {
  SingleTask task;
  std::string_view image;
  std::string_view model_id;
  std::optional<std::string_view> credential;
  runtime::BlockingPool* blocking_pool;
  std::function<image_analysis::ProviderResult<BuiltPrompt>()> build_prompt;
};

bool repairs(const Dialect& dialect, Kind kind) {
  const RepairingTasks& tasks = dialect.traits().repairs;
  switch (kind) {
    case Kind::describe: return tasks.describe;
    case Kind::score: return tasks.score;
    case Kind::analyze: return tasks.analyze;
  }
  return false;
}

image_analysis::ProviderResult<image_analysis::ImageAnalysis> read_result(const Dialect& dialect,
                                                                          const SingleTask& task,
                                                                          const Json& answer,
                                                                          const ReplyStamp& stamp) {
  switch (task.kind) {
    case Kind::describe: {
      auto understanding = read_understanding(answer, stamp);
      if (!understanding.ok()) return understanding.error();
      return image_analysis::ImageAnalysis{
          std::move(understanding.value()), std::nullopt, {}, {}, {}};
    }
    case Kind::score: {
      auto rating = read_rating(answer, stamp);
      if (!rating.ok()) return rating.error();
      return image_analysis::ImageAnalysis{std::nullopt, std::move(rating.value()), {}, {}, {}};
    }
    case Kind::analyze: break;
  }
  return dialect.read_analysis(answer, stamp, task.parts);
}

// The completed event with the fields of the parts the task asked for.
void log_result(Kind kind, const CallSecret& secret, const ReplyEvent& event,
                const image_analysis::ImageAnalysis& result, std::string_view spelling) {
  switch (kind) {
    case Kind::describe: return log_completed(secret, event, *result.understanding, spelling);
    case Kind::score: return log_completed(secret, event, *result.rating, spelling);
    case Kind::analyze: return log_completed(secret, event, result, spelling);
  }
}

// Everything a call prepares before its first request; on the heap, as a large coroutine
// frame trips a false g++ 12 warning about asio's frame allocator.
struct SingleState {
  GatedCall gated;
  UploadImage image;
  Json schema;
  BuiltPrompt prompt;
  std::optional<SingleRepair> repair;
  std::optional<image_analysis::ProviderResult<image_analysis::ImageAnalysis>> outcome;
};

// The rest of the preparation, once the call passed its gates and its image is ready.
image_analysis::ProviderResult<std::unique_ptr<SingleState>> prepare(const SingleCall& call,
                                                                     GatedCall gated,
                                                                     UploadImage image) {
  auto schema = contract_schema(call.task.contract);
  if (!schema.ok()) return schema.error();
  auto prompt = call.build_prompt();
  if (!prompt.ok()) return prompt.error();
  return std::make_unique<SingleState>(
      SingleState{std::move(gated), std::move(image), std::move(schema.value()),
                  std::move(prompt.value()), std::nullopt, std::nullopt});
}

// The answer of one reply read, with its event; the error of a rejected answer.
image_analysis::ProviderResult<image_analysis::ImageAnalysis> read_attempt(const Dialect& dialect,
                                                                           const SingleTask& task,
                                                                           const TaskReply& reply,
                                                                           const CallSecret& secret,
                                                                           std::uint32_t attempt) {
  auto answer = dialect.answer(reply.json, task.contract_name);
  // What the answer says reaches the client, so a secret the provider echoed goes from every
  // text read out of it; what the answer holds besides is never cleaned, so no member of it
  // costs more than its parsing did.
  auto result = secret.cleaned(
      answer.ok() ? read_result(dialect, task, answer.value(), reply.stamp)
                  : image_analysis::ProviderResult<image_analysis::ImageAnalysis>(answer.error()));
  const EventSpellings& spelt = dialect.traits().events;
  const std::string content = logged_content(dialect, reply, secret);
  ReplyEvent event{
      dialect.traits().log_target,
      task.name,
      dialect.profile().provider_id,
      reply.stamp.model,
      reply.stamp.request_id,
      content,
      repairs(dialect, task.kind) ? std::optional<std::uint32_t>(attempt) : std::nullopt};
  if (result.ok()) {
    if (spelt.completed) log_result(task.kind, secret, event, result.value(), *spelt.completed);
    return result;
  }
  if (!spelt.parse_failed_request_id) event.request_id.reset();
  if (spelt.parse_failed) log_parse_failed(secret, event, result.error(), *spelt.parse_failed);
  return result;
}

// What one reply settles: the call's outcome, or, with `repair` set, the repair request that
// follows.
struct Settled {
  image_analysis::ProviderResult<image_analysis::ImageAnalysis> outcome;
  std::optional<SingleRepair> repair;
};

Settled settle(const Dialect& dialect, const SingleTask& task, const CallSecret& secret,
               const TaskReply& reply, std::uint32_t attempt) {
  if (auto ceiling = dialect.output_ceiling(reply.json)) return {*ceiling, std::nullopt};
  auto result = read_attempt(dialect, task, reply, secret, attempt);
  if (result.ok() || !repairs(dialect, task.kind) || attempt == 1)
    return {std::move(result), std::nullopt};
  auto repair = SingleRepair{reply.content, result.error()};
  return {std::move(result), std::move(repair)};
}

// After one reply, settled on the call's pool over a reply and a credential the job owns: true
// when the call ends with `state.outcome`, false when the repair request follows.
asio::awaitable<bool> settle_on(const Dialect& dialect, const SingleCall& call, SingleState& state,
                                TaskReply reply, std::uint32_t attempt) {
  runtime::BlockingPool* pool = http_util::pool_for(call.blocking_pool, reply.body_bytes);
  // On the heap, like the state: the outcome would make the coroutine frame large.
  auto job = [&dialect, task = call.task, attempt,
              credential =
                  call.credential ? std::optional<std::string>(*call.credential) : std::nullopt,
              reply = std::make_shared<const TaskReply>(std::move(reply))] {
    return image_analysis::ProviderResult<std::unique_ptr<Settled>>(std::make_unique<Settled>(
        settle(dialect, task, CallSecret(credential, reply->secrets), *reply, attempt)));
  };
  auto settling = http_util::read_reply_on(pool, std::move(job));
  auto settled = co_await std::move(settling);
  if (!settled.ok()) {
    state.outcome = settled.error();
    co_return true;
  }
  Settled& read = *settled.value();
  if (!read.repair) {
    state.outcome = std::move(read.outcome);
    co_return true;
  }
  state.repair = std::move(read.repair);
  log_repair_retry({dialect.traits().log_target,
                    call.task.name,
                    dialect.profile().provider_id,
                    state.gated.model.slug,
                    std::nullopt,
                    {},
                    std::nullopt});
  co_return false;
}

asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageAnalysis>> run_single(
    const Dialect& dialect, SingleCall call) {
  auto gated = gate_call(dialect, call.model_id, call.credential);
  if (!gated.ok()) co_return gated.error();
  auto uploading =
      upload_image(call.image, dialect.profile().limits.max_image_bytes, call.blocking_pool);
  auto image = co_await std::move(uploading);
  if (!image.ok()) co_return image.error();
  auto prepared = prepare(call, std::move(gated.value()), std::move(image.value()));
  if (!prepared.ok()) co_return prepared.error();
  SingleState& state = *prepared.value();
  for (std::uint32_t attempt = 0;; ++attempt) {
    const Json body = dialect.encode({state.gated.model, state.image, state.schema,
                                      call.task.contract_name, call.task.contract, state.prompt},
                                     state.repair);
    auto exchanging = exchange(dialect, state.gated, body, call.blocking_pool);
    auto reply = co_await std::move(exchanging);
    if (!reply.ok()) co_return reply.error();
    auto settling = settle_on(dialect, call, state, std::move(reply.value()), attempt);
    const bool ended = co_await std::move(settling);
    if (ended) co_return std::move(*state.outcome);
  }
}

}  // namespace

asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageUnderstanding>> describe_task(
    const Dialect& dialect, image_analysis::DescribeImageParams params) {
  auto running = run_single(
      dialect, {{Kind::describe, "DescribeImage", image_analysis::kUnderstandingContractName,
                 SchemaOptions{.understanding = true}, AnalysisParts{true, false}},
                params.image,
                params.model_id,
                params.credential,
                params.blocking_pool,
                [&] { return describe_prompt(params); }});
  auto result = co_await std::move(running);
  if (!result.ok()) co_return result.error();
  co_return std::move(*result.value().understanding);
}

asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageRating>> score_task(
    const Dialect& dialect, image_analysis::ScoreImageParams params) {
  auto running = run_single(
      dialect, {{Kind::score, "ScoreImage", image_analysis::kRatingContractName,
                 SchemaOptions{.rating = true, .rating_reason = params.include_rating_reasons},
                 AnalysisParts{false, true}},
                params.image,
                params.model_id,
                params.credential,
                params.blocking_pool,
                [&] { return score_prompt(params); }});
  auto result = co_await std::move(running);
  if (!result.ok()) co_return result.error();
  co_return std::move(*result.value().rating);
}

asio::awaitable<image_analysis::ProviderResult<image_analysis::ImageAnalysis>> analyze_task(
    const Dialect& dialect, image_analysis::AnalyzeImageParams params) {
  // Only the parts asked for are in the schema sent, so only those are read back.
  auto running = run_single(
      dialect,
      {{Kind::analyze, "AnalyzeImage", image_analysis::kAnalysisContractName,
        SchemaOptions{.understanding = params.include_understanding,
                      .rating = params.include_rating,
                      .rating_reason = params.include_rating && params.include_rating_reasons},
        AnalysisParts{params.include_understanding, params.include_rating}},
       params.image,
       params.model_id,
       params.credential,
       params.blocking_pool,
       [&] { return analyze_prompt(params); }});
  co_return co_await std::move(running);
}

}  // namespace orvane::cortex::service::providers::task
