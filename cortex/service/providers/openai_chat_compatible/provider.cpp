#include "service/providers/openai_chat_compatible/provider.h"

#include "logging/logging.h"
#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/reply_fields.h"
#include "service/providers/openai_chat_compatible/batch.h"
#include "service/providers/openai_chat_compatible/reply.h"
#include "service/providers/task/call_secret.h"
#include "service/providers/task/model_output.h"
#include "service/providers/task/task_events.h"
#include "service/providers/task/task_prompts.h"
#include "service/providers/task/task_reply.h"
#include "service/providers/task/upload_image.h"

namespace orvane::cortex::service::providers::openai_chat_compatible {

namespace {

using image_analysis::SchemaOptions;

constexpr std::string_view kDefaultModelsPath = "/models";

// Preparation shared by every task: the model, the structured-output gate and the token.
struct Prepared {
  ResolvedModel model;
  std::optional<std::string_view> bearer_token;
};

ProviderResult<Prepared> prepare(const ProviderConfig& profile, DiscoveredModels& discovered,
                                 std::string_view model_id,
                                 std::optional<std::string_view> credential) {
  auto model = task::gated_model(profile, &discovered, model_id);
  if (!model.ok()) return model.error();
  auto token = auth_headers(profile.auth.type, credential);
  if (!token.ok()) return token.error();
  return Prepared{std::move(model.value()), token.value()};
}

using ReadReply = task::TaskReply;

asio::awaitable<ProviderResult<ReadReply>> exchange(const ProviderConfig& profile,
                                                    http_util::HttpClient& client,
                                                    const std::string& slug, const Json& body,
                                                    std::optional<std::string_view> bearer_token) {
  auto send = chat_request(profile, client, slug, body, bearer_token);
  auto read = task::read_task_reply(std::move(send), profile, slug, [&](const Json& reply) {
    return content_excerpt(profile, reply);
  });
  co_return co_await std::move(read);
}

// The reply's content excerpt as it may be logged: written from the reply without the call's
// credential when the reply holds it.
std::string logged_content(const ProviderConfig& profile, const task::CallSecret& secret,
                           const ReadReply& read) {
  return secret.reply_excerpt(read.json,
                              [&](const Json& reply) { return content_excerpt(profile, reply); });
}

// The data URL of every image, or the first image's failure.
ProviderResult<std::vector<std::string>> image_urls_of(std::span<const BatchImageInput> images) {
  std::vector<std::string> urls;
  for (const auto& input : images) {
    auto url = task::image_data_url(input.image);
    if (!url.ok()) return url.error();
    urls.push_back(std::move(url.value()));
  }
  return urls;
}

// Everything a batch call prepares before its first request.
struct BatchPreparation {
  Prepared task;
  std::vector<std::string> image_urls;
  Json schema;
  ChatPrompt prompt;
};

ProviderResult<BatchPreparation> prepare_batch(const ProviderConfig& config,
                                               DiscoveredModels& discovered,
                                               const BatchAnalyzeParams& params) {
  if (params.images.empty())
    return ProviderError::invalid_response("batch_analyze_images requires at least one image");
  auto task = prepare(config, discovered, params.model_id, params.credential);
  if (!task.ok()) return task.error();
  auto urls = image_urls_of(params.images);
  if (!urls.ok()) return urls.error();
  auto schema = task::batch_schema(params);
  if (!schema.ok()) return schema.error();
  auto prompt = chat_batch_prompt(params);
  if (!prompt.ok()) return prompt.error();
  return BatchPreparation{std::move(task.value()), std::move(urls.value()),
                          std::move(schema.value()), std::move(prompt.value())};
}

// One batch call's requests: the first, and one repair of the failed items when needed.
struct BatchCall {
  const ProviderConfig& config;
  http_util::HttpClient& client;
  const ResolvedModel& model;
  std::optional<std::string_view> bearer_token;
  const std::vector<std::string>& image_urls;
  const Json& schema;
  const ChatPrompt& prompt;
  AnalysisParts parts;
  const task::CallSecret& secret;
};

struct BatchSlots {
  task::BatchSlots results;  // by image index
  ProviderUsage usage;       // summed over the replies
  std::string last_content;  // as logged
  std::uint32_t attempt;
};

// Fills every slot, or gives the error that ends the call.
asio::awaitable<std::optional<ProviderError>> fill_batch_slots(const BatchCall& call,
                                                               BatchSlots& slots) {
  const ProviderConfig& config = call.config;
  const std::uint64_t count = slots.results.size();
  std::vector<std::uint64_t> pending(count);
  for (std::uint64_t i = 0; i < count; ++i) pending[i] = i;
  std::optional<BatchRepair> repair;
  while (true) {
    const Json body = chat_batch_request_body(config, call.model, call.image_urls, call.schema,
                                              call.prompt, repair);
    auto send = exchange(config, call.client, call.model.slug, body, call.bearer_token);
    auto reply = co_await std::move(send);
    if (!reply.ok()) co_return reply.error();
    const ReadReply& read = reply.value();
    slots.last_content = logged_content(config, call.secret, read);
    if (auto ceiling = check_output_ceiling(config, read.json)) co_return *ceiling;
    // Tokens are counted once per reply, however many items it carries.
    slots.usage = task::add_usage(slots.usage, read.stamp.usage);
    BatchParse parse = parse_batch_results(config, read.json, call.model.slug,
                                           read.stamp.request_id, count, pending, call.parts);
    auto left = task::file_batch_answer(std::move(parse), slots.results);
    if (!left) co_return std::nullopt;
    std::vector<BatchItemFailure> failures = std::move(*left);
    call.secret.warn(kLogTarget, "BatchAnalyzeImage provider response parse failed",
                     {{"provider", config.provider_id},
                      {"model", call.model.slug},
                      {"provider_content", slots.last_content},
                      {"failed_indices", task::failed_indices_field(failures)},
                      {"schema_repair_attempt", std::to_string(slots.attempt)}});
    if (failures.empty()) co_return ProviderError::schema_validation();
    if (slots.attempt == 1) co_return failures.front().error;
    slots.attempt = 1;
    pending.clear();
    for (const auto& failure : failures) pending.push_back(failure.index);
    logging::warn(kLogTarget,
                  "BatchAnalyzeImage retrying failed items after schema validation failure",
                  {{"provider", config.provider_id},
                   {"model", call.model.slug},
                   {"schema_repair_attempt", "1"},
                   {"failed_indices", task::failed_indices_field(failures)}});
    repair = BatchRepair{read.content, std::move(failures)};
  }
}

struct BatchState {
  BatchPreparation prepared;
  BatchSlots slots;
};

// The assembled result, logged when it holds.
ProviderResult<BatchImageAnalysis> completed_batch(const ProviderConfig& config,
                                                   const task::CallSecret& secret,
                                                   const std::string& model, BatchSlots& slots) {
  auto assembled = task::assemble_batch(std::move(slots.results), model, slots.usage);
  if (assembled.ok()) {
    secret.warn(kLogTarget, "BatchAnalyzeImage completed",
                {{"provider", config.provider_id},
                 {"model", model},
                 {"provider_request_id", assembled.value().provider_request_id},
                 {"items", std::to_string(assembled.value().results.size())},
                 {"provider_content", slots.last_content},
                 {"schema_repair_attempt", std::to_string(slots.attempt)}});
  }
  return assembled;
}

}  // namespace

OpenAiChatCompatibleProvider::OpenAiChatCompatibleProvider(ProviderConfig profile,
                                                           http_util::HttpClientHandle client)
    : ProfileProvider(std::move(profile)),
      client_(std::move(client)),
      discovered_models_("discovered_models") {}

template <typename Result>
asio::awaitable<ProviderResult<Result>> OpenAiChatCompatibleProvider::run_single(
    SingleTask<Result> task, std::string_view image, std::string_view model_id,
    std::optional<std::string_view> credential) {
  const ProviderConfig& config = profile();
  auto prepared = prepare(config, discovered_models_, model_id, credential);
  if (!prepared.ok()) co_return prepared.error();
  const ResolvedModel& model = prepared.value().model;
  auto image_url = task::image_data_url(image);
  if (!image_url.ok()) co_return image_url.error();
  auto schema = task::contract_schema(task.contract);
  if (!schema.ok()) co_return schema.error();
  auto built = task.build_prompt();
  if (!built.ok()) co_return built.error();
  const ChatPrompt prompt{std::move(built.value().system), std::move(built.value().user)};

  const task::CallSecret secret(credential);
  std::optional<SchemaRepair> repair;
  for (std::uint32_t attempt = 0;; ++attempt) {
    const Json body = chat_request_body(config, model, image_url.value(), schema.value(),
                                        task.contract_name, prompt, repair, task.contract);
    auto call = exchange(config, *client_, model.slug, body, prepared.value().bearer_token);
    auto reply = co_await std::move(call);
    if (!reply.ok()) co_return reply.error();
    const ReadReply& read = reply.value();
    if (auto ceiling = check_output_ceiling(config, read.json)) co_return *ceiling;
    auto parsed = task.parse(read.json, model.slug, read.stamp.request_id);
    const std::string content = logged_content(config, secret, read);
    const task::ReplyEvent event{
        kLogTarget, task.name, config.provider_id, model.slug, read.stamp.request_id,
        content,    attempt};
    if (parsed.ok()) {
      task::log_completed(secret, event, parsed.value());
      co_return std::move(parsed);
    }
    task::log_parse_failed(secret, event, parsed.error());
    if (attempt == 1) co_return parsed.error();
    repair = SchemaRepair{read.content, parsed.error()};
    task::log_repair_retry(event);
  }
}

asio::awaitable<ProviderResult<ImageUnderstanding>> OpenAiChatCompatibleProvider::describe_image(
    DescribeImageParams params) {
  const ProviderConfig& config = profile();
  SingleTask<ImageUnderstanding> task{
      "DescribeImage", SchemaOptions{.understanding = true},
      image_analysis::kUnderstandingContractName, [&] { return task::describe_prompt(params); },
      [&](const Json& reply, const std::string& model, const std::string& id) {
        return parse_understanding(config, reply, model, id);
      }};
  auto run = run_single(std::move(task), params.image, params.model_id, params.credential);
  co_return co_await std::move(run);
}

asio::awaitable<ProviderResult<ImageRating>> OpenAiChatCompatibleProvider::score_image(
    ScoreImageParams params) {
  const ProviderConfig& config = profile();
  SingleTask<ImageRating> task{
      "ScoreImage", SchemaOptions{.rating = true, .rating_reason = params.include_rating_reasons},
      image_analysis::kRatingContractName, [&] { return task::score_prompt(params); },
      [&](const Json& reply, const std::string& model, const std::string& id) {
        return parse_rating(config, reply, model, id);
      }};
  auto run = run_single(std::move(task), params.image, params.model_id, params.credential);
  co_return co_await std::move(run);
}

asio::awaitable<ProviderResult<ImageAnalysis>> OpenAiChatCompatibleProvider::analyze_image(
    AnalyzeImageParams params) {
  const ProviderConfig& config = profile();
  const AnalysisParts parts{params.include_understanding, params.include_rating};
  SingleTask<ImageAnalysis> task{
      "AnalyzeImage",
      SchemaOptions{.understanding = params.include_understanding,
                    .rating = params.include_rating,
                    .rating_reason = params.include_rating && params.include_rating_reasons},
      image_analysis::kAnalysisContractName, [&] { return task::analyze_prompt(params); },
      [&](const Json& reply, const std::string& model, const std::string& id) {
        return parse_analysis(config, reply, model, id, parts);
      }};
  auto run = run_single(std::move(task), params.image, params.model_id, params.credential);
  co_return co_await std::move(run);
}

asio::awaitable<ProviderResult<BatchImageAnalysis>>
OpenAiChatCompatibleProvider::batch_analyze_images(BatchAnalyzeParams params) {
  const ProviderConfig& config = profile();
  auto prepared = prepare_batch(config, discovered_models_, params);
  if (!prepared.ok()) co_return prepared.error();
  const task::CallSecret secret(params.credential);
  // The call's state lives on the heap: a large coroutine frame trips a false g++ 12 warning
  // about asio's frame allocator.
  auto state = std::make_unique<BatchState>(BatchState{
      std::move(prepared.value()),
      BatchSlots{std::vector<std::optional<ImageAnalysis>>(params.images.size()), {}, {}, 0}});
  const BatchCall call{config,
                       *client_,
                       state->prepared.task.model,
                       state->prepared.task.bearer_token,
                       state->prepared.image_urls,
                       state->prepared.schema,
                       state->prepared.prompt,
                       AnalysisParts{params.include_understanding, params.include_rating},
                       secret};
  auto attempts = fill_batch_slots(call, state->slots);
  auto filled = co_await std::move(attempts);
  if (filled) co_return std::move(*filled);
  co_return completed_batch(config, secret, call.model.slug, state->slots);
}

asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>>
OpenAiChatCompatibleProvider::list_models(std::optional<std::string_view> credential) {
  const ProviderConfig& config = profile();
  auto token = auth_headers(config.auth.type, credential);
  if (!token.ok()) co_return token.error();
  const std::string url =
      config.base_url + config.models_endpoint.value_or(std::string(kDefaultModelsPath));
  auto send = http_util::list_models_with_retry(
      *client_, url, http_util::attribution_headers(config), token.value(), 1);
  auto response = co_await std::move(send);
  if (!response.ok()) co_return response.error();
  auto read = http_util::read_json_body(std::move(response.value()));
  auto reply = co_await std::move(read);
  if (!reply.ok()) co_return reply.error();
  auto models = http_util::parse_discovered_models(reply.value().json, config.models_response,
                                                   config.provider_id, "OpenAI-compatible");
  if (!models.ok()) co_return models.error();
  task::merge_discovered_models(config, discovered_models_, models.value());
  co_return std::move(models);
}

Expected<ProviderHandle, ProviderError> make_openai_chat_compatible_provider(
    ProviderConfig profile) {
  auto client = build_http_client();
  if (!client.ok()) return unexpected(client.error());
  return ProviderHandle(std::make_shared<OpenAiChatCompatibleProvider>(std::move(profile),
                                                                       std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
