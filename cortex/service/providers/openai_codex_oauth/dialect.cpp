/*
 * Adapts the shared task flow to the Codex Responses call, whose credential is a token profile
 * rather than a plain key. For both model lists and analysis calls, ensure_fresh_token first turns
 * the credential into a usable token through the shared cache_, and the request follows with that
 * token's headers. Errors from those requests pass through without_tokens before they leave.
 * Replies carry the tokens along as secrets for later steps, and the answer is then read as a
 * single analysis or as a batch that succeeds or fails as a whole.
 */
#include "service/providers/openai_codex_oauth/dialect.h"

#include "service/providers/http_util/reply_fields.h"
#include "service/providers/openai_codex_oauth/reply.h"
#include "service/providers/openai_codex_oauth/request.h"
#include "service/providers/openai_codex_oauth/stream_reading.h"
#include "service/providers/openai_codex_oauth/token_redaction.h"
#include "service/providers/openai_codex_oauth/token_refresh.h"
#include "service/providers/task/model_list.h"

namespace orvane::cortex::service::providers::openai_codex_oauth {

using http_util::Json;
using provider_config::ProviderConfig;

namespace {

constexpr std::string_view kModelListLabel = "OpenAI Codex OAuth";

// Codex logs only a rejected answer, in words of its own.
constexpr task::DialectTraits kTraits{
    .log_target = kLogTarget,
    .repairs = {},
    .events = {.completed = std::nullopt,
               .parse_failed = " Codex OAuth response parse failed",
               .batch_events = false},
    .analyzes = true,
};

CodexPrompt codex_prompt(const image_analysis::BuiltPrompt& prompt) {
  return {prompt.system, prompt.user};
}

// Lists the token strings a reply must carry as secrets. The access token is always included, the
// refresh and ID tokens only when the profile has them.
std::vector<std::string> tokens_of(const CodexTokenProfile& profile) {
  std::vector<std::string> tokens{profile.access_token};
  if (profile.refresh_token) tokens.push_back(*profile.refresh_token);
  if (profile.id_token) tokens.push_back(*profile.id_token);
  return tokens;
}

}  // namespace

// The same exchange as the overload without a pool, except that `pool` is handed to whichever
// reader takes the body. The Content-Type decides between them, since a reply may be plain JSON
// even though a stream was requested.
asio::awaitable<image_analysis::ProviderResult<http_util::ProviderReply>> codex_stream_response(
    http_util::HttpClient& client, const provider_config::ProviderConfig& config,
    const CodexTokenProfile& profile, Json body, runtime::BlockingPool* pool) {
  body["stream"] = true;
  auto send =
      http_util::send_with_retry(client, config.base_url + config.endpoint,
                                 codex_request_headers(profile), profile.access_token, body, 1);
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return sent.error();
  http_util::HttpResponse response = std::move(sent.value());
  if (is_json_content_type(response.headers)) {
    auto read = http_util::read_json_body(std::move(response), pool);
    co_return co_await std::move(read);
  }
  auto read = read_event_stream(std::move(response), pool);
  co_return co_await std::move(read);
}

CodexDialect::CodexDialect(const ProviderConfig& profile, http_util::HttpClient& client,
                           CodexOAuthSettings oauth)
    // The profile's catalogue is the only source of models.
    : Dialect(profile, client, nullptr, kTraits), oauth_(std::move(oauth)) {}

orvane::ai::AiCapability CodexDialect::capability() const {
  orvane::ai::AiCapability capability = Dialect::capability();
  // The base capability may already hold kinds, so both lists are cleared before the Codex ones
  // are added.
  capability.clear_input_kinds();
  capability.add_input_kinds(orvane::ai::AI_INPUT_PREVIEW);
  capability.clear_output_kinds();
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_CAPTION);
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_TAGS);
  capability.set_supports_batch(true);
  capability.set_supports_cancel(true);
  return capability;
}

namespace {

// The cache key of a secret that is a token profile; none for any other secret.
std::optional<std::string> profile_key(std::string_view secret) {
  // A secret that does not parse gives no key, which makes registering or revoking it a no-op
  // here.
  const auto parsed = parse_token_profile(secret);
  if (!parsed.ok()) return std::nullopt;
  return token_cache_key(parsed.value());
}

}  // namespace

// Holding and letting go must reach the same cache entry, so both derive the key from the secret
// through profile_key.
void CodexDialect::credential_registered(std::string_view secret) const {
  if (const auto key = profile_key(secret)) cache_.hold(*key);
}

void CodexDialect::credential_revoked(std::string_view secret) const {
  if (const auto key = profile_key(secret)) cache_.let_go(*key);
}

asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
CodexDialect::list_models(std::optional<std::string_view> credential) const {
  const ProviderConfig& config = profile();
  auto fresh = ensure_fresh_token(client(), oauth_, cache_, credential);
  auto token = co_await std::move(fresh);
  if (!token.ok()) co_return token.error();
  // Works on a copy, so the defaults below fill gaps for this call without changing the profile.
  // Each pointer is defaulted separately, and a configured one is kept.
  provider_config::ModelListResponseConfig pointers = config.models_response;
  if (!pointers.data_json_pointer) pointers.data_json_pointer = "/models";
  if (!pointers.id_json_pointer) pointers.id_json_pointer = "/slug";
  if (!pointers.display_name_json_pointer) pointers.display_name_json_pointer = "/display_name";
  // The version is appended as the start of the query, so a configured models endpoint must not
  // contain a query of its own. With no endpoint configured, the path is "/models".
  auto fetching = task::fetch_model_page(
      client(), {config.base_url + config.models_endpoint.value_or("/models") +
                     "?client_version=" + std::string(kClientVersion),
                 codex_request_headers(token.value()), token.value().access_token, pointers,
                 config.provider_id, kModelListLabel});
  auto page = co_await std::move(fetching);
  if (!page.ok()) co_return without_tokens(page.error(), token.value());
  co_return std::move(page.value().models);
}

// Passes the credential on with no headers and no bearer token. The real token may first need a
// refresh that has to be awaited, so send() obtains it.
image_analysis::ProviderResult<task::CallAuth> CodexDialect::authorize(
    std::optional<std::string_view> credential) const {
  return task::CallAuth{{}, std::nullopt, credential};
}

// The repair argument is ignored, in line with the empty `repairs` in kTraits, so the body depends
// on the request alone.
Json CodexDialect::encode(const task::SingleRequest& request,
                          const std::optional<task::SingleRepair>&) const {
  return codex_request_body(
      request.model.slug, request.model.entry, task::data_url(request.image),
      CodexSchema{request.schema, request.contract_name, profile().structured_output.strict},
      codex_prompt(request.prompt));
}

Json CodexDialect::encode_batch(const task::BatchRequest& request,
                                const std::optional<task::BatchRepair>&) const {
  std::vector<std::string> urls;
  // Order matters: results are later matched to images by position.
  for (const auto& image : request.images) urls.push_back(task::data_url(image));
  return codex_batch_request_body(request.model.slug, urls, request.schema,
                                  profile().structured_output.strict, codex_prompt(request.prompt));
}

asio::awaitable<image_analysis::ProviderResult<task::SentReply>> CodexDialect::send(
    const task::CallAuth& auth, const std::string&, const Json& body,
    runtime::BlockingPool* pool) const {
  // The token is obtained for every send, so a call made after expiry does not depend on an
  // earlier call's token.
  auto fresh = ensure_fresh_token(client(), oauth_, cache_, auth.credential);
  auto token = co_await std::move(fresh);
  if (!token.ok()) co_return token.error();
  auto stream = codex_stream_response(client(), profile(), token.value(), body, pool);
  auto reply = co_await std::move(stream);
  if (!reply.ok()) co_return without_tokens(reply.error(), token.value());
  // The tokens travel with the reply so that stamp() can hand them to the request ID lookup as
  // secrets.
  co_return task::SentReply{std::move(reply.value()), tokens_of(token.value())};
}

task::ReplyStamp CodexDialect::stamp(const http_util::ProviderReply& reply,
                                     const std::string& model) const {
  const ProviderConfig& config = profile();
  const Json* place = nullptr;
  if (config.response.usage_json_pointer)
    place = http_util::resolve_pointer(reply.json, *config.response.usage_json_pointer);
  // Used both when no usage pointer is configured and when the configured one finds nothing in
  // this reply.
  if (!place) place = http_util::resolve_pointer(reply.json, "/usage");
  return {model,
          http_util::provider_request_id(
              reply.headers, reply.json, config.response.provider_request_id_header,
              config.response.provider_request_id_json_pointer, reply.secrets),
          http_util::read_usage(place)};
}

std::string CodexDialect::content_excerpt(const Json& reply) const {
  return provider_content(reply);
}

// The contract name is not needed, because the output is located from the reply alone.
image_analysis::ProviderResult<Json> CodexDialect::answer(const Json& reply,
                                                          std::string_view) const {
  return codex_output_json(reply);
}

image_analysis::ProviderResult<image_analysis::ImageAnalysis> CodexDialect::read_analysis(
    const Json& answer, const task::ReplyStamp& stamp, task::AnalysisParts parts) const {
  return read_codex_analysis(answer, stamp, parts);
}

// Reads the batch as a whole: an error in finding or reading the answer yields no parsed items and
// one failure that carries the full content. The span of indexes is ignored.
task::BatchParse CodexDialect::read_batch(const Json& reply, const task::ReplyStamp& stamp,
                                          std::uint64_t count, std::span<const std::uint64_t>,
                                          task::AnalysisParts parts,
                                          const std::string& content) const {
  auto found = answer(reply, image_analysis::kBatchContractName);
  auto batch =
      found.ok()
          ? read_codex_batch(found.value(), stamp, count, parts)
          : image_analysis::ProviderResult<image_analysis::BatchImageAnalysis>(found.error());
  if (!batch.ok()) return {{}, {task::BatchItemFailure{batch.error(), content, 0}}};
  task::BatchParse parse;
  // Results are paired with their positions, so a count of 3 gives indexes 0, 1 and 2.
  // read_codex_batch must therefore return at least `count` results in image order.
  for (std::uint64_t index = 0; index < count; ++index)
    parse.parsed.emplace_back(index, std::move(batch.value().results[index]));
  return parse;
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
