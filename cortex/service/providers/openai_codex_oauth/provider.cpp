#include "service/providers/openai_codex_oauth/provider.h"

#include "logging/logging.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/reply_fields.h"
#include "service/providers/openai_codex_oauth/client.h"
#include "service/providers/openai_codex_oauth/token_redaction.h"
#include "service/providers/openai_codex_oauth/token_refresh.h"
#include "service/providers/task/batch_answer.h"
#include "service/providers/task/model_choice.h"
#include "service/providers/task/model_output.h"
#include "service/providers/task/task_prompts.h"
#include "service/providers/task/upload_image.h"

#include <functional>

namespace orvane::cortex::service::providers::openai_codex_oauth {

namespace {

using image_analysis::SchemaOptions;

constexpr std::size_t kContentExcerptChars = 1200;
constexpr std::string_view kModelListLabel = "OpenAI Codex OAuth";

// Usage at the profile's pointer (a pointer that finds nothing falls back to "usage"), else
// at "usage".
ProviderUsage usage_of(const ProviderConfig& config, const Json& response) {
  const Json* place = nullptr;
  if (config.response.usage_json_pointer)
    place = http_util::resolve_pointer(response, *config.response.usage_json_pointer);
  if (!place) place = http_util::resolve_pointer(response, "/usage");
  return http_util::read_usage(place);
}

// The model's text when there is one, else the response as a whole, fit to log.
std::string provider_content(const Json& response) {
  if (auto text = codex_output_text(response)) return *text;
  return http_util::excerpt_json(http_util::redact_reasoning(response), kContentExcerptChars);
}

ProviderResult<CodexPrompt> codex_prompt(ProviderResult<image_analysis::BuiltPrompt> built) {
  if (!built.ok()) return built.error();
  return CodexPrompt{std::move(built.value().system), std::move(built.value().user)};
}

struct TaskRequest {
  std::string slug;
  Json body;
};

// The steps before the exchange, apart from the coroutine so its frame stays small.
ProviderResult<TaskRequest> task_request(
    const ProviderConfig& config, std::string_view model_id, std::string_view image,
    const SchemaOptions& contract, std::string_view contract_name,
    const std::function<ProviderResult<image_analysis::BuiltPrompt>()>& build_prompt) {
  auto model = task::gated_model(config, nullptr, model_id);
  if (!model.ok()) return model.error();
  auto image_url = task::image_data_url(image);
  if (!image_url.ok()) return image_url.error();
  auto schema = task::contract_schema(contract);
  if (!schema.ok()) return schema.error();
  auto prompt = codex_prompt(build_prompt());
  if (!prompt.ok()) return prompt.error();
  Json body = codex_request_body(
      model.value().slug, model.value().entry, image_url.value(),
      CodexSchema{schema.value(), contract_name, config.structured_output.strict}, prompt.value());
  return TaskRequest{model.value().slug, std::move(body)};
}

SchemaOptions analysis_contract(bool understanding, bool rating, bool reasons, bool batch) {
  return SchemaOptions{.understanding = understanding,
                       .rating = rating,
                       .rating_reason = rating && reasons,
                       .batch = batch};
}

}  // namespace

struct OpenAiCodexOAuthProvider::Exchange {
  Json response;
  ReplyStamp stamp;
  CodexTokenProfile profile;  // whose tokens no text of this call may carry
};

OpenAiCodexOAuthProvider::OpenAiCodexOAuthProvider(ProviderConfig profile, CodexOAuthSettings oauth,
                                                   http_util::HttpClientHandle client)
    : ProfileProvider(std::move(profile)), oauth_(std::move(oauth)), client_(std::move(client)) {}

orvane::ai::AiCapability OpenAiCodexOAuthProvider::capability() const {
  orvane::ai::AiCapability capability = default_model_capability(profile());
  capability.clear_input_kinds();
  capability.add_input_kinds(orvane::ai::AI_INPUT_PREVIEW);
  capability.clear_output_kinds();
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_CAPTION);
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_TAGS);
  capability.set_supports_batch(true);
  capability.set_supports_cancel(true);
  return capability;
}

asio::awaitable<ProviderResult<OpenAiCodexOAuthProvider::Exchange>> OpenAiCodexOAuthProvider::call(
    const std::string& model, Json body, std::optional<std::string_view> credential) {
  const ProviderConfig& config = profile();
  auto fresh = ensure_fresh_token(*client_, oauth_, cache_, credential);
  auto token = co_await std::move(fresh);
  if (!token.ok()) co_return token.error();
  auto stream = codex_stream_response(*client_, config, token.value(), std::move(body));
  auto reply = co_await std::move(stream);
  if (!reply.ok()) co_return without_tokens(reply.error(), token.value());
  Exchange exchange{std::move(reply.value().json), {}, std::move(token.value())};
  exchange.stamp.model = model;
  exchange.stamp.request_id = http_util::provider_request_id(
      reply.value().headers, exchange.response, config.response.provider_request_id_header,
      config.response.provider_request_id_json_pointer);
  exchange.stamp.usage = usage_of(config, exchange.response);
  co_return exchange;
}

template <typename Result, typename BuildPrompt, typename Parse>
asio::awaitable<ProviderResult<Result>> OpenAiCodexOAuthProvider::single_task(
    std::string_view name, std::string_view model_id, std::string_view image,
    const SchemaOptions& contract, std::string_view contract_name, BuildPrompt build_prompt,
    std::optional<std::string_view> credential, Parse parse) {
  const ProviderConfig& config = profile();
  auto request = task_request(config, model_id, image, contract, contract_name, build_prompt);
  if (!request.ok()) co_return request.error();
  auto send = call(request.value().slug, std::move(request.value().body), credential);
  auto exchange = co_await std::move(send);
  if (!exchange.ok()) co_return exchange.error();
  const Exchange& done = exchange.value();
  ProviderResult<Result> parsed = parse(done.response, done.stamp);
  if (!parsed.ok()) {
    const ProviderError error = without_tokens(parsed.error(), done.profile);
    logging::warn(
        kLogTarget, std::string(name) + " Codex OAuth response parse failed",
        {{"provider", config.provider_id},
         {"model", done.stamp.model},
         {"provider_request_id", done.stamp.request_id},
         {"provider_content", without_tokens(provider_content(done.response), done.profile)},
         {"error", error.text()}});
    co_return error;
  }
  co_return parsed;
}

asio::awaitable<ProviderResult<ImageUnderstanding>> OpenAiCodexOAuthProvider::describe_image(
    DescribeImageParams params) {
  auto task = single_task<ImageUnderstanding>(
      "DescribeImage", params.model_id, params.image, SchemaOptions{.understanding = true},
      image_analysis::kUnderstandingContractName, [&] { return task::describe_prompt(params); },
      params.credential,
      [](const Json& response, const ReplyStamp& stamp) {
        return parse_understanding(response, stamp);
      });
  co_return co_await std::move(task);
}

asio::awaitable<ProviderResult<ImageRating>> OpenAiCodexOAuthProvider::score_image(
    ScoreImageParams params) {
  auto task = single_task<ImageRating>(
      "ScoreImage", params.model_id, params.image,
      SchemaOptions{.rating = true, .rating_reason = params.include_rating_reasons},
      image_analysis::kRatingContractName, [&] { return task::score_prompt(params); },
      params.credential,
      [](const Json& response, const ReplyStamp& stamp) { return parse_rating(response, stamp); });
  co_return co_await std::move(task);
}

asio::awaitable<ProviderResult<ImageAnalysis>> OpenAiCodexOAuthProvider::analyze_image(
    AnalyzeImageParams params) {
  const AnalysisParts parts{params.include_understanding, params.include_rating};
  auto task = single_task<ImageAnalysis>(
      "AnalyzeImage", params.model_id, params.image,
      analysis_contract(params.include_understanding, params.include_rating,
                        params.include_rating_reasons, false),
      image_analysis::kAnalysisContractName, [&] { return task::analyze_prompt(params); },
      params.credential,
      [parts](const Json& response, const ReplyStamp& stamp) {
        return openai_codex_oauth::parse_flat_analysis(response, stamp, parts);
      });
  co_return co_await std::move(task);
}

asio::awaitable<ProviderResult<BatchImageAnalysis>> OpenAiCodexOAuthProvider::batch_analyze_images(
    BatchAnalyzeParams params) {
  const ProviderConfig& config = profile();
  auto model = task::gated_model(config, nullptr, params.model_id);
  if (!model.ok()) co_return model.error();
  std::vector<std::string> urls;
  for (const auto& item : params.images) {
    auto url = task::image_data_url(item.image);
    if (!url.ok()) co_return url.error();
    urls.push_back(std::move(url.value()));
  }
  auto prompt = codex_prompt(task::batch_analysis_prompt(params));
  if (!prompt.ok()) co_return prompt.error();
  auto schema = task::contract_schema(analysis_contract(
      params.include_understanding, params.include_rating, params.include_rating_reasons, true));
  if (!schema.ok()) co_return schema.error();
  Json body = codex_batch_request_body(model.value().slug, urls, schema.value(),
                                       config.structured_output.strict, prompt.value());
  auto send = call(model.value().slug, std::move(body), params.credential);
  auto exchange = co_await std::move(send);
  if (!exchange.ok()) co_return exchange.error();
  auto batch =
      parse_batch_results(exchange.value().response, exchange.value().stamp, params.images.size(),
                          AnalysisParts{params.include_understanding, params.include_rating});
  if (!batch.ok()) co_return without_tokens(batch.error(), exchange.value().profile);
  co_return batch;
}

asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>> OpenAiCodexOAuthProvider::list_models(
    std::optional<std::string_view> credential) {
  const ProviderConfig& config = profile();
  auto fresh = ensure_fresh_token(*client_, oauth_, cache_, credential);
  auto token = co_await std::move(fresh);
  if (!token.ok()) co_return token.error();
  const std::string url = config.base_url + config.models_endpoint.value_or("/models") +
                          "?client_version=" + std::string(kClientVersion);
  auto send = http_util::list_models_with_retry(*client_, url, codex_request_headers(token.value()),
                                                token.value().access_token, 1);
  auto response = co_await std::move(send);
  if (!response.ok()) co_return without_tokens(response.error(), token.value());
  auto read = http_util::read_json_body(std::move(response.value()));
  auto reply = co_await std::move(read);
  if (!reply.ok()) co_return without_tokens(reply.error(), token.value());
  provider_config::ModelListResponseConfig pointers = config.models_response;
  if (!pointers.data_json_pointer) pointers.data_json_pointer = "/models";
  if (!pointers.id_json_pointer) pointers.id_json_pointer = "/slug";
  if (!pointers.display_name_json_pointer) pointers.display_name_json_pointer = "/display_name";
  auto models = http_util::parse_discovered_models(reply.value().json, pointers, config.provider_id,
                                                   kModelListLabel);
  if (!models.ok()) co_return without_tokens(models.error(), token.value());
  co_return models;
}

Expected<ProviderHandle, ProviderError> make_openai_codex_oauth_provider(ProviderConfig profile,
                                                                         CodexOAuthSettings oauth) {
  auto client = build_http_client();
  if (!client.ok()) return unexpected(client.error());
  return ProviderHandle(std::make_shared<OpenAiCodexOAuthProvider>(
      std::move(profile), std::move(oauth), std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
