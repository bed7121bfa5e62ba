#include "service/providers/anthropic_messages/provider.h"

#include "logging/logging.h"
#include "service/image_analysis/output_contract.h"
#include "service/providers/anthropic_messages/message_call.h"
#include "service/providers/anthropic_messages/reply.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/task/call_secret.h"
#include "service/providers/task/model_output.h"
#include "service/providers/task/task_events.h"
#include "service/providers/task/task_prompts.h"
#include "service/providers/task/upload_image.h"

#include <memory>

namespace orvane::cortex::service::providers::anthropic_messages {

namespace {

using image_analysis::BuiltPrompt;
using image_analysis::SchemaOptions;
using task::AnalysisParts;
using task::CallSecret;
using task::ReplyStamp;

// The reply's content as it may be logged: written from the reply without the call's
// credential when the reply holds it.
std::string logged_content(const CallSecret& secret, const ReadReply& reply) {
  return secret.reply_excerpt(reply.json, provider_content);
}

ProviderResult<ImageAnalysis> read_described(const Json& answer, const ReplyStamp& stamp,
                                             AnalysisParts) {
  auto understanding = task::read_understanding(answer, stamp);
  if (!understanding.ok()) return understanding.error();
  return ImageAnalysis{std::move(understanding.value()), std::nullopt, {}, {}, {}};
}

ProviderResult<ImageAnalysis> read_scored(const Json& answer, const ReplyStamp& stamp,
                                          AnalysisParts) {
  auto rating = task::read_rating(answer, stamp);
  if (!rating.ok()) return rating.error();
  return ImageAnalysis{std::nullopt, std::move(rating.value()), {}, {}, {}};
}

void log_described(const CallSecret& secret, const task::ReplyEvent& event,
                   const ImageAnalysis& result) {
  task::log_completed(secret, event, *result.understanding);
}

void log_scored(const CallSecret& secret, const task::ReplyEvent& event,
                const ImageAnalysis& result) {
  task::log_completed(secret, event, *result.rating);
}

void log_analyzed(const CallSecret& secret, const task::ReplyEvent& event,
                  const ImageAnalysis& result) {
  task::log_completed(secret, event, result);
}

}  // namespace

struct SingleTask {
  std::string_view name;  // "DescribeImage", "ScoreImage" or "AnalyzeImage"
  std::string_view tool_name;
  bool repairs;  // analyze repairs once and logs its attempt
  // Reads the answer into the analysis record, which the task then unpacks.
  ProviderResult<ImageAnalysis> (*read)(const Json& answer, const ReplyStamp& stamp,
                                        AnalysisParts parts);
  // The completed event with the fields of the parts the task asked for.
  void (*log_completed)(const CallSecret& secret, const task::ReplyEvent& event,
                        const ImageAnalysis& result);
};

namespace {

const SingleTask kDescribe{"DescribeImage", image_analysis::kUnderstandingContractName, false,
                           read_described, log_described};
const SingleTask kScore{"ScoreImage", image_analysis::kRatingContractName, false, read_scored,
                        log_scored};
const SingleTask kAnalyze{"AnalyzeImage", image_analysis::kAnalysisContractName, true,
                          task::parse_flat_analysis, log_analyzed};

// Everything a single-image call prepares before its first request; on the heap, as a large
// coroutine frame trips a false g++ 12 warning about asio's frame allocator.
struct SingleState {
  Prepared prepared;
  task::UploadImage upload;
  Json schema;
  BuiltPrompt prompt;
  std::optional<ProviderError> previous;  // the first attempt's failure, for the repair
};

ProviderResult<std::unique_ptr<SingleState>> prepare_single(const ProviderConfig& profile,
                                                            task::DiscoveredModels& discovered,
                                                            const SingleCall& call) {
  auto prepared = prepare(profile, discovered, call.params.model_id, call.params.credential);
  if (!prepared.ok()) return prepared.error();
  auto upload = task::prepare_upload_image(call.image);
  if (!upload.ok()) return upload.error();
  auto schema = task::contract_schema(call.contract);
  if (!schema.ok()) return schema.error();
  auto prompt = call.build_prompt();
  if (!prompt.ok()) return prompt.error();
  return std::make_unique<SingleState>(
      SingleState{std::move(prepared.value()), std::move(upload.value()), std::move(schema.value()),
                  std::move(prompt.value()), std::nullopt});
}

// The task's answer read from one reply, with its event logged.
ProviderResult<ImageAnalysis> read_attempt(const SingleTask& task, AnalysisParts parts,
                                           const ProviderConfig& profile, const ReadReply& reply,
                                           const CallSecret& secret, std::uint32_t attempt) {
  auto answer = tool_answer(reply.json, task.tool_name);
  auto result = answer.ok() ? task.read(answer.value(), reply.stamp, parts)
                            : ProviderResult<ImageAnalysis>(answer.error());
  const std::string content = logged_content(secret, reply);
  const task::ReplyEvent event{kLogTarget,
                               task.name,
                               profile.provider_id,
                               reply.stamp.model,
                               reply.stamp.request_id,
                               content,
                               task.repairs ? std::optional<std::uint32_t>(attempt) : std::nullopt};
  if (result.ok())
    task.log_completed(secret, event, result.value());
  else
    task::log_parse_failed(secret, event, result.error());
  return result;
}

}  // namespace

AnthropicMessagesProvider::AnthropicMessagesProvider(ProviderConfig profile,
                                                     http_util::HttpClientHandle client)
    : ProfileProvider(std::move(profile)),
      client_(std::move(client)),
      discovered_models_("discovered_models") {}

asio::awaitable<ProviderResult<ImageAnalysis>> AnthropicMessagesProvider::run_single(
    const SingleTask& task, SingleCall call) {
  const ProviderConfig& config = profile();
  auto prepared = prepare_single(config, discovered_models_, call);
  if (!prepared.ok()) co_return prepared.error();
  SingleState& state = *prepared.value();
  const CallSecret secret(call.params.credential);
  for (std::uint32_t attempt = 0;; ++attempt) {
    const Json body =
        anthropic_request_body(config, state.prepared.model.slug, state.upload, state.schema,
                               task.tool_name, state.prompt, state.previous);
    auto exchanged = exchange(config, *client_, state.prepared, body);
    auto reply = co_await std::move(exchanged);
    if (!reply.ok()) co_return reply.error();
    auto result = read_attempt(task, call.parts, config, reply.value(), secret, attempt);
    if (result.ok() || !task.repairs || attempt == 1) co_return std::move(result);
    state.previous = result.error();
    task::log_repair_retry(
        {kLogTarget, task.name, config.provider_id, state.prepared.model.slug, {}, {}, {}});
  }
}

asio::awaitable<ProviderResult<ImageUnderstanding>> AnthropicMessagesProvider::describe_image(
    DescribeImageParams params) {
  auto run =
      run_single(kDescribe, {params, params.image, {.understanding = true}, {true, false}, [&] {
                               return task::describe_prompt(params);
                             }});
  auto result = co_await std::move(run);
  if (!result.ok()) co_return result.error();
  co_return std::move(*result.value().understanding);
}

asio::awaitable<ProviderResult<ImageRating>> AnthropicMessagesProvider::score_image(
    ScoreImageParams params) {
  const SchemaOptions contract{.rating = true, .rating_reason = params.include_rating_reasons};
  auto run = run_single(kScore, {params, params.image, contract, {false, true}, [&] {
                                   return task::score_prompt(params);
                                 }});
  auto result = co_await std::move(run);
  if (!result.ok()) co_return result.error();
  co_return std::move(*result.value().rating);
}

asio::awaitable<ProviderResult<ImageAnalysis>> AnthropicMessagesProvider::analyze_image(
    AnalyzeImageParams params) {
  // Only the parts asked for are in the schema sent, so only those are read back.
  const SchemaOptions contract{
      .understanding = params.include_understanding,
      .rating = params.include_rating,
      .rating_reason = params.include_rating && params.include_rating_reasons};
  const AnalysisParts parts{params.include_understanding, params.include_rating};
  auto run = run_single(kAnalyze, {params, params.image, contract, parts,
                                   [&] { return task::analyze_prompt(params); }});
  co_return co_await std::move(run);
}

Expected<ProviderHandle, ProviderError> make_anthropic_messages_provider(ProviderConfig profile) {
  auto client = build_http_client();
  if (!client.ok()) return unexpected(client.error());
  return ProviderHandle(
      std::make_shared<AnthropicMessagesProvider>(std::move(profile), std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
