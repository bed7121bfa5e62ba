/*
 * Writes a task's outcome as one warn-level log line. The events of single tasks are joined from
 * pieces: opening names the task, provider, model and request id, the log_completed overloads add
 * the fields of their result type, and the answer's excerpt and the repair attempt follow. The
 * batch events hand over their fields as one list instead. Text taken from an answer or an error
 * goes through the call's CallSecret, while the two retry events carry no such text and take no
 * secret. Nothing is kept between calls.
 */
#include "service/providers/task/task_events.h"

#include "base/unicode_text.h"
#include "logging/log_line.h"
#include "logging/logging.h"
#include "service/ai_runtime/secret_redaction.h"
#include "service/providers/task/batch_answer.h"

#include <string>

namespace orvane::cortex::service::providers::task {

using http_util::Json;

namespace {

// Limits handed to secret.excerpt, shared by the single tasks and the analysis so that a caption
// or a reasons text is cut at the same length in both.
constexpr std::size_t kCaptionChars = 240;
constexpr std::size_t kReasonsChars = 360;

std::string opening(const CallSecret& secret, std::string_view message, const ReplyEvent& event) {
  std::string line = secret.event(
      message, {{"provider", std::string(event.provider)}, {"model", std::string(event.model)}});
  // An absent id leaves the field out, whereas one that is present but empty is still passed on.
  if (event.request_id)
    line += secret.event("", {{"provider_request_id", std::string(*event.request_id)}});
  return line;
}

// The tags as compact JSON, written no further than a log line shows of them and then cleaned:
// a reply with megabytes of tags costs the line what it shows.
std::string tags_field(const CallSecret& secret, const std::vector<std::string>& tags) {
  constexpr std::size_t kShown = logging::kMaxLogMessageBytes;
  std::string written = "[";
  for (const auto& tag : tags) {
    // The size is tested before a tag is added, so the text can pass kShown by one tag's JSON;
    // bounded_text below deals with that excess.
    if (written.size() > kShown) break;
    // Beyond size 1 something follows the opening bracket, so a comma is due. Even an empty tag
    // adds its two quotes, which keeps this test right: tags a and b become ["a","b"].
    if (written.size() > 1) written += ',';
    written += http_util::compact_json(
        Json(std::string_view(tag).substr(0, base::text::utf8_prefix_length(tag, kShown))));
  }
  written += ']';
  return secret.text(ai_runtime::bounded_text(written, kShown));
}

std::string attempt_field(const ReplyEvent& event) {
  // Presence is tested and not the value, so attempt 0 is logged as 0, while a missing attempt
  // adds nothing to the line.
  if (!event.repair_attempt) return {};
  return logging::format_event("",
                               {{"schema_repair_attempt", std::to_string(*event.repair_attempt)}});
}

// The caller must have cleaned `fields` already, as they join the line as they stand. `spelling`
// has to bring its own leading space: DescribeImage with the default gives "DescribeImage
// completed".
void log_completed_line(const CallSecret& secret, const ReplyEvent& event, std::string fields,
                        std::string_view spelling) {
  logging::warn(event.target,
                opening(secret, std::string(event.task) + std::string(spelling), event) + fields +
                    secret.event("", {{"provider_content", std::string(event.content)}}) +
                    attempt_field(event));
}

}  // namespace

void log_completed(const CallSecret& secret, const ReplyEvent& event,
                   const image_analysis::ImageUnderstanding& result, std::string_view spelling) {
  log_completed_line(secret, event,
                     secret.event("", {{"caption", secret.excerpt(result.caption, kCaptionChars)},
                                       {"tags", tags_field(secret, result.tags)}}),
                     spelling);
}

void log_completed(const CallSecret& secret, const ReplyEvent& event,
                   const image_analysis::ImageRating& result, std::string_view spelling) {
  log_completed_line(secret, event,
                     secret.event("", {{"rating", std::to_string(result.rating)},
                                       {"reasons", secret.excerpt(result.reasons, kReasonsChars)}}),
                     spelling);
}

void log_completed(const CallSecret& secret, const ReplyEvent& event,
                   const image_analysis::ImageAnalysis& result, std::string_view spelling) {
  // An analysis may lack either half. A missing understanding logs an empty caption and a missing
  // rating logs rating 0 with empty reasons, so the line keeps the same fields and a 0 can mean
  // that there was no rating.
  const std::string caption =
      result.understanding ? secret.excerpt(result.understanding->caption, kCaptionChars) : "";
  const std::string reasons =
      result.rating ? secret.excerpt(result.rating->reasons, kReasonsChars) : "";
  log_completed_line(
      secret, event,
      secret.event("", {{"caption", caption},
                        {"rating", std::to_string(result.rating ? result.rating->rating : 0)},
                        {"reasons", reasons}}),
      spelling);
}

// Laid out like a completed line, except that no result fields come before the excerpt and the
// error's text follows it.
void log_parse_failed(const CallSecret& secret, const ReplyEvent& event,
                      const image_analysis::ProviderError& error, std::string_view spelling) {
  logging::warn(event.target,
                opening(secret, std::string(event.task) + std::string(spelling), event) +
                    secret.event("", {{"provider_content", std::string(event.content)},
                                      {"error", error.text()}}) +
                    attempt_field(event));
}

// The attempt is fixed at 1 and event.repair_attempt is not read, so the field appears even when
// the caller left that unset.
void log_repair_retry(const ReplyEvent& event) {
  logging::warn(event.target, std::string(event.task) + " retrying after schema validation failure",
                {{"provider", std::string(event.provider)},
                 {"model", std::string(event.model)},
                 {"schema_repair_attempt", "1"}});
}

void log_batch_parse_failed(const CallSecret& secret, const BatchEvent& event,
                            std::span<const BatchItemFailure> failures) {
  secret.warn(event.target, "BatchAnalyzeImage provider response parse failed",
              {{"provider", std::string(event.provider)},
               {"model", std::string(event.model)},
               {"provider_content", std::string(event.content)},
               {"failed_indices", failed_indices_field(failures)},
               {"schema_repair_attempt", std::string(event.attempt)}});
}

// `message` is logged without passing through a CallSecret, so a caller must not put answer text
// or a credential into it.
void log_batch_retry(const BatchEvent& event, std::string_view message,
                     std::span<const BatchItemFailure> failures) {
  logging::warn(event.target, message,
                {{"provider", std::string(event.provider)},
                 {"model", std::string(event.model)},
                 {"schema_repair_attempt", std::string(event.attempt)},
                 {"failed_indices", failed_indices_field(failures)}});
}

// The request id comes from the result, not from the event, and `items` is the number of entries
// in results, 0 for an empty batch.
void log_batch_completed(const CallSecret& secret, const BatchEvent& event,
                         const image_analysis::BatchImageAnalysis& result) {
  secret.warn(event.target, "BatchAnalyzeImage completed",
              {{"provider", std::string(event.provider)},
               {"model", std::string(event.model)},
               {"provider_request_id", result.provider_request_id},
               {"items", std::to_string(result.results.size())},
               {"provider_content", std::string(event.content)},
               {"schema_repair_attempt", std::string(event.attempt)}});
}

}  // namespace orvane::cortex::service::providers::task
