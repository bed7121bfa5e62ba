#include "service/providers/volcengine_ark/provider.h"

#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/exchange.h"
#include "service/providers/task/model_choice.h"
#include "service/providers/task/model_output.h"
#include "service/providers/task/task_events.h"
#include "service/providers/task/task_prompts.h"
#include "service/providers/task/upload_image.h"
#include "service/providers/volcengine_ark/reply.h"

namespace orvane::cortex::service::providers::volcengine_ark {

namespace {

using image_analysis::SchemaOptions;

// Ark's completed events carry no repair attempt: it never repairs.
template <typename Result>
void log_completed(std::string_view task, const ProviderConfig& config,
                   std::optional<std::string_view> credential, const Result& result,
                   std::string_view content) {
  task::log_completed(task::CallSecret(credential),
                      {kLogTarget, task, config.provider_id, result.model,
                       result.provider_request_id, content, std::nullopt},
                      result);
}

}  // namespace

VolcengineArkProvider::VolcengineArkProvider(ProviderConfig profile,
                                             http_util::HttpClientHandle client)
    : ProfileProvider(std::move(profile)), client_(std::move(client)) {}

ProviderResult<VolcengineArkProvider::Prepared> VolcengineArkProvider::prepare(
    const Request& request) const {
  const ProviderConfig& config = profile();
  // Ark serves no model list, so only the catalogue (or the default) can name the model.
  auto model = task::gated_model(config, nullptr, request.model_id);
  if (!model.ok()) return model.error();
  auto token = task::bearer_auth(config.auth.type, request.credential);
  if (!token.ok()) return token.error();
  auto image_url = task::image_data_url(request.image);
  if (!image_url.ok()) return image_url.error();
  auto schema = task::contract_schema(request.contract);
  if (!schema.ok()) return schema.error();
  auto prompt = request.build_prompt();
  if (!prompt.ok()) return prompt.error();
  Json body =
      responses_request_body(config, model.value().slug, image_url.value(), schema.value(),
                             request.contract_name, {prompt.value().system, prompt.value().user});
  return Prepared{std::move(model.value().slug), token.value(), std::move(body)};
}

template <typename Result>
ProviderResult<VolcengineArkProvider::Answered<Result>> VolcengineArkProvider::read_answer(
    std::string_view task, const std::string& model, const Json& reply, Parser<Result> parse,
    const task::CallSecret& secret) const {
  const ProviderConfig& config = profile();
  std::string content = secret.reply_excerpt(reply, ark_content_excerpt);
  auto parsed = parse(config, reply, model);
  if (!parsed.ok()) {
    task::log_parse_failed(
        secret, {kLogTarget, task, config.provider_id, model, std::nullopt, content, std::nullopt},
        parsed.error());
    return parsed.error();
  }
  return Answered<Result>{std::move(parsed.value()), std::move(content)};
}

template <typename Result>
asio::awaitable<ProviderResult<VolcengineArkProvider::Answered<Result>>> VolcengineArkProvider::run(
    Request request, Parser<Result> parse) {
  const ProviderConfig& config = profile();
  auto prepared = prepare(request);
  if (!prepared.ok()) co_return prepared.error();
  auto sending = http_util::send_with_retry(
      *client_, config.base_url + config.endpoint, http_util::attribution_headers(config),
      prepared.value().bearer_token, prepared.value().body, 1);
  auto response = co_await std::move(sending);
  if (!response.ok()) co_return response.error();
  auto reading = http_util::read_json_body(std::move(response.value()));
  auto reply = co_await std::move(reading);
  if (!reply.ok()) co_return reply.error();
  co_return read_answer(request.task, prepared.value().model, reply.value().json, parse,
                        task::CallSecret(request.credential));
}

asio::awaitable<ProviderResult<ImageUnderstanding>> VolcengineArkProvider::describe_image(
    DescribeImageParams params) {
  const ProviderConfig& config = profile();
  auto running = run<ImageUnderstanding>(
      {"DescribeImage", params.image, params.model_id, params.credential,
       SchemaOptions{.understanding = true}, image_analysis::kUnderstandingContractName,
       [&] { return task::describe_prompt(params); }},
      parse_ark_understanding);
  auto answered = co_await std::move(running);
  if (!answered.ok()) co_return answered.error();
  ImageUnderstanding& result = answered.value().result;
  log_completed("DescribeImage", config, params.credential, result, answered.value().content);
  co_return std::move(result);
}

asio::awaitable<ProviderResult<ImageRating>> VolcengineArkProvider::score_image(
    ScoreImageParams params) {
  const ProviderConfig& config = profile();
  auto running = run<ImageRating>(
      {"ScoreImage", params.image, params.model_id, params.credential,
       SchemaOptions{.rating = true, .rating_reason = params.include_rating_reasons},
       image_analysis::kRatingContractName, [&] { return task::score_prompt(params); }},
      parse_ark_rating);
  auto answered = co_await std::move(running);
  if (!answered.ok()) co_return answered.error();
  ImageRating& result = answered.value().result;
  log_completed("ScoreImage", config, params.credential, result, answered.value().content);
  co_return std::move(result);
}

Expected<ProviderHandle, ProviderError> make_volcengine_ark_provider(ProviderConfig profile) {
  auto client = build_http_client();
  if (!client.ok()) return unexpected(client.error());
  return ProviderHandle(
      std::make_shared<VolcengineArkProvider>(std::move(profile), std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::volcengine_ark
