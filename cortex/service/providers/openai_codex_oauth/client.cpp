/*
 * Posts a Codex request and reduces the reply to its headers and one JSON value. A reply labelled
 * as JSON is read whole; anything else is treated as an event stream and fed chunk by chunk to a
 * CodexStreamReader. The reader may settle the result early, and otherwise its finish step decides
 * once the body ends.
 */
#include "service/providers/openai_codex_oauth/client.h"

#include "base/unicode_text.h"
#include "service/providers/openai_codex_oauth/sse_stream.h"

namespace orvane::cortex::service::providers::openai_codex_oauth {

http_util::HeaderList codex_request_headers(const CodexTokenProfile& profile) {
  return {{"chatgpt-account-id", profile.account_id}, {"OpenAI-Beta", "responses=experimental"}};
}

bool is_json_content_type(const http_util::HeaderMap& headers) {
  const auto type = headers.first("content-type");
  if (!type || !http_util::is_visible_ascii(*type)) return false;
  // A substring match, so parameters are accepted: "Application/JSON; charset=utf-8" counts as
  // JSON.
  return text::ascii_lowercase(*type).find("application/json") != std::string::npos;
}

asio::awaitable<ProviderResult<http_util::ProviderReply>> codex_stream_response(
    http_util::HttpClient& client, const provider_config::ProviderConfig& config,
    const CodexTokenProfile& profile, Json body) {
  // `body` is the coroutine's own copy, so the caller's JSON keeps its original members.
  body["stream"] = true;
  auto send =
      http_util::send_with_retry(client, config.base_url + config.endpoint,
                                 codex_request_headers(profile), profile.access_token, body, 1);
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return sent.error();
  http_util::HttpResponse response = std::move(sent.value());
  if (is_json_content_type(response.headers)) {
    auto read = http_util::read_json_body(std::move(response));
    co_return co_await std::move(read);
  }
  // The reader lives on the heap: its buffer would make the coroutine frame large.
  auto reader = std::make_unique<CodexStreamReader>();
  while (true) {
    auto next = response.body->next_chunk();
    auto chunk = co_await std::move(next);
    // A failed chunk is a read error, while a successful but empty one marks the normal end of the
    // stream.
    if (!chunk) {
      co_return ProviderError::upstream("Codex response stream read failed: " + chunk.error());
    }
    if (!chunk->has_value()) break;
    if (auto end = reader->push(**chunk)) {
      if (!end->ok()) co_return end->error();
      // The rest of the stream is not waited for: dropping the body ends the transfer.
      co_return http_util::ProviderReply{std::move(response.headers), std::move(end->value())};
    }
  }
  auto final_value = reader->finish();
  if (!final_value.ok()) co_return final_value.error();
  co_return http_util::ProviderReply{std::move(response.headers), std::move(final_value.value())};
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
