/*
 * Drains a response body under a size limit and turns it into parsed JSON or a one-line error
 * text. read_json_body and error_body_excerpt both go through read_body_limited, each with its own
 * limit, and then map its outcome: the first to a ProviderError or a value, the second always to
 * text. JSON parsing happens in parse_reply, wrapped in a job that read_reply_on runs with the
 * pool picked from the body's size.
 */
#include "service/providers/http_util/body_reading.h"

#include "base/text_format.h"
#include "service/provider_config/json_document.h"
#include "service/providers/http_util/reply_jobs.h"

#include <memory>

namespace orvane::cortex::service::providers::http_util {

namespace {

constexpr std::size_t kInvalidJsonExcerptChars = 220;
constexpr std::size_t kErrorExcerptChars = 700;

image_analysis::ProviderResult<Json> parse_reply(const std::string& bytes,
                                                 const std::vector<std::string>& secrets) {
  // The parse error names its kind and byte position; only the excerpt quotes the body.
  auto parsed = provider_config::parse_json_document(
      bytes, provider_config::JsonErrorText::kind_and_position);
  if (!parsed) {
    return image_analysis::ProviderError::invalid_response(
        "provider response body was not valid JSON: " + parsed.error() + "; body excerpt: " +
        clean_excerpt(base::lossy_utf8(bytes), kInvalidJsonExcerptChars, secrets));
  }
  return std::move(*parsed);
}

}  // namespace

asio::awaitable<LimitedBody> read_body_limited(HttpResponse& response, std::size_t limit) {
  LimitedBody body;
  // A declared length equal to the limit is accepted. Without one, only the running total below
  // bounds the read.
  if (response.content_length && *response.content_length > limit) {
    body.outcome = BodyRead::too_large;
    co_return body;
  }
  while (true) {
    auto next = response.body->next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) {
      body.outcome = BodyRead::read_error;
      body.read_error = std::move(chunk).error();
      co_return body;
    }
    // A chunk without a value marks the end of the body, and the outcome still has its initial
    // value, complete.
    if (!chunk->has_value()) co_return body;
    // The held size never exceeds the limit, so the subtraction cannot wrap, whereas adding the
    // two sizes could. With a limit of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 is
    // refused.
    if ((*chunk)->size() > limit - body.bytes.size()) {
      body.outcome = BodyRead::too_large;
      // The partial body is dropped, so an oversized reply cannot be taken for a complete one.
      // After a read error the bytes received so far do stay in place.
      body.bytes.clear();
      co_return body;
    }
    body.bytes += **chunk;
  }
}

asio::awaitable<image_analysis::ProviderResult<ProviderReply>> read_json_body(
    HttpResponse response, runtime::BlockingPool* pool) {
  ProviderReply reply{response.headers, Json(), response.secrets};
  auto read = read_body_limited(response, kMaxSuccessBodyBytes);
  LimitedBody body = co_await std::move(read);
  switch (body.outcome) {
    case BodyRead::too_large:
      co_return image_analysis::ProviderError::upstream(
          "provider response body exceeded " + std::to_string(kMaxSuccessBodyBytes) + " bytes");
    case BodyRead::read_error:
      co_return image_analysis::ProviderError::invalid_response(
          "provider response body could not be read: " + body.read_error);
    case BodyRead::complete: break;
  }
  // The size has to be taken before the bytes are moved into the job below.
  reply.body_bytes = body.bytes.size();
  // The job owns its bytes and secrets through shared pointers, so it does not refer to this
  // coroutine's locals, and copying it does not copy the body.
  auto job = [bytes = std::make_shared<const std::string>(std::move(body.bytes)),
              secrets = std::make_shared<const std::vector<std::string>>(reply.secrets)] {
    return parse_reply(*bytes, *secrets);
  };
  auto parsing = read_reply_on(pool_for(pool, reply.body_bytes), std::move(job));
  auto parsed = co_await std::move(parsing);
  if (!parsed.ok()) co_return parsed.error();
  reply.json = std::move(parsed.value());
  co_return reply;
}

// The label is a view that is read after the body has been awaited, so its text must stay alive
// until the coroutine finishes.
asio::awaitable<std::string> error_body_excerpt(std::string_view label, int status,
                                                HttpResponse response) {
  auto read = read_body_limited(response, kMaxErrorBodyBytes);
  LimitedBody body = co_await std::move(read);
  std::string text;
  switch (body.outcome) {
    case BodyRead::too_large:
      text =
          "error body omitted because it exceeds " + std::to_string(kMaxErrorBodyBytes) + " bytes";
      break;
    // The text stays empty, so a failed read gives just the label and status, such as "label HTTP
    // 502".
    case BodyRead::read_error: break;
    case BodyRead::complete: text = base::lossy_utf8(body.bytes); break;
  }
  std::string result = std::string(label) + " HTTP " + std::to_string(status);
  const std::string shown = clean_excerpt(text, kErrorExcerptChars, response.secrets);
  if (!shown.empty()) result += ": " + shown;
  co_return result;
}

}  // namespace orvane::cortex::service::providers::http_util
