/*
 * Adapts the shared task flow to chat-compatible servers by turning task requests into Chat
 * Completions bodies, sending them and finding the answer in the reply. Most methods only add the
 * profile and pass the work to the free functions for requests and replies. The one state that
 * changes is the set of discovered models, which list_models fills and the base class also gets a
 * pointer to.
 */
#include "service/providers/openai_chat_compatible/dialect.h"

#include "service/providers/openai_chat_compatible/reply.h"
#include "service/providers/openai_chat_compatible/request.h"
#include "service/providers/task/model_list.h"

namespace orvane::cortex::service::providers::openai_chat_compatible {

using http_util::Json;
using provider_config::ProviderConfig;

namespace {

constexpr std::string_view kDefaultModelsPath = "/models";

// The same repair switch is on for all four tasks. Fields not named here keep the defaults of
// their types.
constexpr task::DialectTraits kTraits{
    .log_target = kLogTarget,
    .repairs = {.describe = true, .score = true, .analyze = true, .batch = true},
    .events = {.batch_retry =
                   "BatchAnalyzeImage retrying failed items after schema validation failure"},
    .analyzes = true,
};

ChatPrompt chat_prompt(const image_analysis::BuiltPrompt& prompt) {
  return {prompt.system, prompt.user};
}

}  // namespace

// The base is constructed before `discovered_models_`, so its constructor may keep this pointer
// but must not use what it points to yet.
ChatDialect::ChatDialect(const ProviderConfig& profile, http_util::HttpClient& client)
    : Dialect(profile, client, &discovered_models_, kTraits) {}

asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
ChatDialect::list_models(std::optional<std::string_view> credential) const {
  const ProviderConfig& config = profile();
  // An asio awaitable starts its body only when awaited, so the characters behind `credential`
  // must still exist at that point, and the dialect must outlive the whole call. A refused
  // credential ends the call before any request is made.
  auto auth = authorize(credential);
  if (!auth.ok()) co_return auth.error();
  // The URL is plain concatenation: a base ending in "/v1" gives "/v1/models", while a trailing
  // slash on the base would be doubled.
  auto fetching = task::fetch_model_page(
      client(), {config.base_url + config.models_endpoint.value_or(std::string(kDefaultModelsPath)),
                 std::move(auth.value().headers), auth.value().bearer_token, config.models_response,
                 config.provider_id, "OpenAI-compatible"});
  auto page = co_await std::move(fetching);
  if (!page.ok()) co_return page.error();
  // Merged before the return, since the next line moves the list away. A failed fetch has returned
  // by then and leaves the known models as they were.
  discovered_models_.merge(config, page.value().models);
  co_return std::move(page.value().models);
}

Json ChatDialect::encode(const task::SingleRequest& request,
                         const std::optional<task::SingleRepair>& repair) const {
  return chat_request_body(profile(), request.model, task::data_url(request.image), request.schema,
                           request.contract_name, chat_prompt(request.prompt), repair,
                           request.contract);
}

Json ChatDialect::encode_batch(const task::BatchRequest& request,
                               const std::optional<task::BatchRepair>& repair) const {
  // The URLs keep the order of `request.images`, because their position becomes the image index
  // the model answers with.
  std::vector<std::string> urls;
  for (const auto& image : request.images) urls.push_back(task::data_url(image));
  return chat_batch_request_body(profile(), request.model, urls, request.schema,
                                 chat_prompt(request.prompt), repair);
}

asio::awaitable<image_analysis::ProviderResult<task::SentReply>> ChatDialect::send(
    const task::CallAuth& auth, const std::string& model, const Json& body,
    runtime::BlockingPool* pool) const {
  // The request is handed over as an awaitable, so read_sent_reply covers both the sending and the
  // reading of the body.
  auto sending = chat_request(profile(), client(), model, body, auth);
  auto reading = task::read_sent_reply(std::move(sending), pool);
  co_return co_await std::move(reading);
}

std::string ChatDialect::content_excerpt(const Json& reply) const {
  // The namespace is needed: an unqualified name would find this one-argument member and not the
  // free function.
  return openai_chat_compatible::content_excerpt(profile(), reply);
}

std::optional<image_analysis::ProviderError> ChatDialect::output_ceiling(const Json& reply) const {
  return check_output_ceiling(profile(), reply);
}

image_analysis::ProviderResult<Json> ChatDialect::answer(const Json& reply,
                                                         std::string_view) const {
  return chat_content(profile(), reply);
}

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
